// The server: one asio event loop on the main thread owns the sockets, the
// timers and every call into RAVDLL; the library's link thread only hands
// received frames and codes over through a locked queue.
#include "tools/serve/serve.h"

#include "tools/serve/serve_protocol.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

enum Exit_code : int {
    Exit_ok = 0,
    Exit_link = 1,
    Exit_firmware = 2,
    Exit_setup = 3,
};

// The connect command goes out 1-2 s after the start; this leaves room for two repeats.
constexpr auto Connect_timeout = 6s;
constexpr auto Restart_delay = 1s;
// RAVDLL's queue was full: one frame takes about 0.3 ms on the link.
constexpr auto Retry_delay = 2ms;
// python-can reads the reply to rawmode with one recv and compares it whole:
// frames wait this long behind the reply so that they do not share its read.
constexpr auto Raw_grace = 50ms;
constexpr auto Handshake_timeout = 30s;
constexpr auto Close_flush = 1s;
constexpr auto Beacon_period = 3s;
constexpr int Bad_in_row_limit = 10;
// A client's sends waiting for room in RAVDLL's queue; past this its socket is not read.
constexpr size_t Pending_sends_limit = 64;
constexpr size_t Cyclic_jobs_limit = 64;
constexpr uint64_t Min_interval_us = 1000;
constexpr int Kernel_send_buffer = 64 * 1024;

// Never freed: the library's thread may call in while the process exits.
struct Link_bridge {
    std::mutex lock;
    std::vector<Link_event> events;
    std::function<void()> wake; // posts the drain to the event loop; empty when none runs
};
Link_bridge* const Bridge = new Link_bridge;

void Push(const Link_event& e)
{
    std::lock_guard hold(Bridge->lock);
    const bool first = Bridge->events.empty();
    Bridge->events.push_back(e);
    if (first && Bridge->wake) Bridge->wake();
}

void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t /*timestamp*/)
{
    Push(Frame_event(identifier, data, length));
}

void RAVDLL_CALL On_error(int32_t code)
{
    // Queue refusals come back as Send_CAN's false on the loop's own thread.
    if (code == RAVDLL_QUEUE_FULL || code == RAVDLL_TOO_LONG) return;
    Push(Code_event(code));
}

std::string Endpoint_text(const tcp::endpoint& e)
{
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

struct Cyclic {
    explicit Cyclic(asio::io_context& io) : timer(io) { }
    asio::steady_timer timer;
    Can_frame frame {};
    std::chrono::microseconds interval {};
    uint64_t generation = 0;
    bool queued = false; // its last frame still waits for room
};

struct Pending_send {
    Can_frame frame;
    bool cyclic;
    uint32_t key; // the cyclic send's, when cyclic
};

enum class Mode { greeting, bcm, raw };

struct Client {
    Client(asio::io_context& io, tcp::socket s, size_t max_line)
        : socket(std::move(s)), timer(io), reader(max_line)
    {
    }
    tcp::socket socket;
    std::string peer;
    Mode mode = Mode::greeting;
    bool raw_live = false; // raw mode past its grace: frames go out
    bool closed = false;
    bool closing = false; // flushing its last output
    bool read_paused = false;
    bool writing = false;
    int bad_in_row = 0;
    asio::steady_timer timer; // handshake time-out, raw grace or close flush
    Message_reader reader;
    std::array<char, 4096> input {};
    std::string out, out_writing, held;
    std::deque<Pending_send> sends;
    std::map<uint32_t, std::unique_ptr<Cyclic>> jobs;
};
using Client_ptr = std::shared_ptr<Client>;

enum class Link_state { down, starting, connected };

class Server {
public:
    Server(const Serve_options& o, const Ravdll_exports& dll)
        : o_(o), dll_(dll), acceptor_(io_), signals_(io_, SIGINT, SIGTERM), connect_timer_(io_),
          retry_timer_(io_), restart_timer_(io_), beacon_timer_(io_), beacon_socket_(io_),
          bus_name_("ravik" + std::to_string(o.device))
    {
    }

    int Run();

private:
    // Link
    bool Construct();
    void Start_link();
    void Drain_link();
    void On_code(int32_t code);
    void On_connected();
    void Link_failed(int exit_code, const std::string& why);
    void Fan_out(const Can_frame& frame, int64_t time_us, const Client* except);
    void Pump();
    // Clients
    void Accept();
    void Read(const Client_ptr& c);
    void Handle_input(const Client_ptr& c, std::string_view data);
    void Handle_command(const Client_ptr& c, const Command& cmd);
    void Bad_command(const Client_ptr& c, const std::string& why);
    void Queue_send(const Client_ptr& c, const Can_frame& f, bool cyclic, uint32_t key);
    void Add_cyclic(const Client_ptr& c, const Command& cmd);
    void Arm_cyclic(const Client_ptr& c, uint32_t key, Cyclic& job);
    void Reply(const Client_ptr& c, const std::string& message);
    void Deliver(const Client_ptr& c, const std::string& message);
    void Write(const Client_ptr& c);
    void Drop(const Client_ptr& c, const char* why, unsigned long* counter);
    void Close_after_flush(const Client_ptr& c);
    void Close(const Client_ptr& c);
    void Stop(int exit_code);
    void Beacon();

    const Serve_options& o_;
    const Ravdll_exports& dll_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer connect_timer_, retry_timer_, restart_timer_, beacon_timer_;
    asio::ip::udp::socket beacon_socket_;
    std::string bus_name_, beacon_text_;
    asio::ip::udp::endpoint beacon_to_;
    std::vector<Client_ptr> clients_;
    std::deque<Client_ptr> ready_; // clients with sends waiting, in turn
    Link_state link_ = Link_state::down;
    bool first_start_ = true;
    bool retry_armed_ = false;
    bool stopping_ = false;
    int exit_code_ = Exit_ok;
    unsigned long served_ = 0, refused_ = 0, dropped_bad_ = 0, dropped_slow_ = 0;
    unsigned long frames_in_ = 0, frames_out_ = 0;
};

bool Server::Construct()
{
    dll_.Register_error_event(On_error);
    if (!dll_.Construct_Commdev()) {
        std::vector<Link_event> events;
        {
            std::lock_guard hold(Bridge->lock);
            events.swap(Bridge->events);
        }
        const char* why = "the driver cannot list the interfaces";
        for (const Link_event& e : events)
            if (!e.is_frame) why = Ravdll_code_text(e.code);
        std::fprintf(stderr, "ravik-can: %s\n", why);
        return false;
    }
    const int32_t count = dll_.Get_number_connected_device();
    if (o_.device >= count) {
        std::fprintf(stderr, "ravik-can: no interface %d (%d attached)\n", o_.device, count);
        return false;
    }
    {
        std::lock_guard hold(Bridge->lock);
        Bridge->events.clear();
    }
    dll_.Register_resive_event(On_receive);
    return true;
}

void Server::Start_link()
{
    link_ = Link_state::starting;
    dll_.Start_Commdev(o_.device);
    // The start's own failures are reported before it returns.
    Drain_link();
    if (link_ != Link_state::starting) return;
    connect_timer_.expires_after(Connect_timeout);
    connect_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || link_ != Link_state::starting) return;
        dll_.Stop_Commdev();
        Link_failed(Exit_link, bus_name_ + ": no answer from the interface");
    });
}

void Server::Drain_link()
{
    std::vector<Link_event> events;
    {
        std::lock_guard hold(Bridge->lock);
        events.swap(Bridge->events);
    }
    for (const Link_event& e : events) {
        if (stopping_) return;
        if (e.is_frame) {
            ++frames_in_;
            Fan_out(e.frame, e.time_us, nullptr);
        } else {
            On_code(e.code);
        }
    }
    // A frame that came through may have made room in RAVDLL's queue.
    if (!events.empty()) Pump();
}

void Server::On_code(int32_t code)
{
    if (code == RAVDLL_CONNECTED) {
        if (link_ == Link_state::starting) On_connected();
        return;
    }
    std::fprintf(stderr, "ravik-can: %s: code %d: %s\n", bus_name_.c_str(), code, Ravdll_code_text(code));
    switch (code) {
    case RAVDLL_NO_ANSWER: Link_failed(Exit_link, "link lost: the interface stopped answering"); break;
    case RAVDLL_WRONG_FIRMWARE:
        Link_failed(Exit_firmware, "link lost: wrong firmware on the interface");
        break;
    case RAVDLL_OPEN_FAILED:
        if (link_ == Link_state::starting)
            Link_failed(first_start_ ? Exit_setup : Exit_link, "cannot open the interface");
        break;
    case RAVDLL_NOT_CONSTRUCTED:
    case RAVDLL_ALREADY_RUNNING:
        if (link_ == Link_state::starting) Link_failed(Exit_link, "the link cannot start");
        break;
    default: break;
    }
}

void Server::On_connected()
{
    connect_timer_.cancel();
    // Line first: the bit rate and status apply to the selected line.
    if ((o_.line && !dll_.Select_line(uint32_t(*o_.line))) || (o_.bitrate && !dll_.Set_BR(*o_.bitrate)) ||
        (o_.status && !dll_.Set_line_status(uint32_t(*o_.status)))) {
        dll_.Stop_Commdev();
        Link_failed(Exit_link, "the interface refused the line settings");
        return;
    }
    link_ = Link_state::connected;
    first_start_ = false;
    std::printf("ravik-can: %s connected\n", bus_name_.c_str());
    std::fflush(stdout);
    Pump();
}

void Server::Link_failed(int exit_code, const std::string& why)
{
    const bool first = first_start_;
    link_ = Link_state::down;
    connect_timer_.cancel();
    // Every client learns of it and goes: its view of the bus has a gap.
    const std::string message = Error_message(why);
    for (const Client_ptr& c : std::vector<Client_ptr>(clients_)) {
        Reply(c, message);
        Close_after_flush(c);
    }
    ready_.clear();
    if (!o_.keep_going || (first && exit_code == Exit_setup)) {
        std::fprintf(stderr, "ravik-can: %s\n", why.c_str());
        Stop(exit_code);
        return;
    }
    std::fprintf(stderr, "ravik-can: %s; restarting the link\n", why.c_str());
    restart_timer_.expires_after(Restart_delay);
    restart_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) Start_link();
    });
}

// A frame on the bus to every raw-mode client but `except`.
void Server::Fan_out(const Can_frame& frame, int64_t time_us, const Client* except)
{
    const std::string message = Frame_message(frame, time_us);
    for (const Client_ptr& c : clients_) {
        if (c.get() == except || c->closed || c->closing || c->mode != Mode::raw) continue;
        if (c->raw_live) {
            Deliver(c, message);
        } else if (c->held.size() + message.size() <= o_.max_output) {
            c->held += message;
        }
    }
}

// Passes waiting sends to RAVDLL, one client after another, until its queue is full.
void Server::Pump()
{
    if (link_ != Link_state::connected) return;
    while (!ready_.empty()) {
        const Client_ptr c = ready_.front();
        if (c->closed || c->sends.empty()) {
            ready_.pop_front();
            continue;
        }
        const Pending_send s = c->sends.front();
        if (!dll_.Send_CAN(s.frame.identifier, s.frame.data, s.frame.length)) {
            if (!retry_armed_) {
                retry_armed_ = true;
                retry_timer_.expires_after(Retry_delay);
                retry_timer_.async_wait([this](const asio::error_code& ec) {
                    retry_armed_ = false;
                    if (!ec) Pump();
                });
            }
            return;
        }
        ++frames_out_;
        c->sends.pop_front();
        ready_.pop_front();
        if (!c->sends.empty()) ready_.push_back(c);
        if (s.cyclic) {
            const auto job = c->jobs.find(s.key);
            if (job != c->jobs.end()) job->second->queued = false;
        }
        // No frame comes back from the interface: the others hear it from us.
        if (!o_.interface_echoes) Fan_out(s.frame, Now_us(), c.get());
        if (c->read_paused && c->sends.size() <= Pending_sends_limit / 2) {
            c->read_paused = false;
            Read(c);
        }
    }
}

void Server::Accept()
{
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of descriptors and the like: try again a little later, without spinning.
            auto t = std::make_shared<asio::steady_timer>(io_, 100ms);
            t->async_wait([this, t](const asio::error_code& e) {
                if (!e && !stopping_) Accept();
            });
            return;
        }
        auto c = std::make_shared<Client>(io_, std::move(socket), o_.max_line);
        asio::error_code ignored;
        const tcp::endpoint peer = c->socket.remote_endpoint(ignored);
        c->peer = Endpoint_text(peer);
        c->socket.set_option(tcp::no_delay(true), ignored);
        // A fixed kernel buffer: a client that stops reading is found within
        // about a second of saturated traffic.
        c->socket.set_option(asio::socket_base::send_buffer_size(Kernel_send_buffer), ignored);
        const size_t open = size_t(
            std::count_if(clients_.begin(), clients_.end(), [](const Client_ptr& k) { return !k->closed; }));
        if (open >= o_.max_clients) {
            ++refused_;
            std::fprintf(stderr, "ravik-can: %s refused: %zu clients already\n", c->peer.c_str(), open);
            Reply(c, Error_message("too many clients"));
            Close_after_flush(c);
        } else {
            ++served_;
            clients_.push_back(c);
            Reply(c, "< hi >");
            c->timer.expires_after(Handshake_timeout);
            c->timer.async_wait([this, c](const asio::error_code& e) {
                if (!e && c->mode == Mode::greeting) Drop(c, "opened no bus in time", nullptr);
            });
            Read(c);
        }
        Accept();
    });
}

void Server::Read(const Client_ptr& c)
{
    if (c->closed || c->closing || c->read_paused) return;
    c->socket.async_read_some(asio::buffer(c->input), [this, c](const asio::error_code& ec, size_t n) {
        if (c->closed || c->closing) return;
        if (ec) {
            Close(c); // gone, or reset: what it left half-written goes with it
            return;
        }
        Handle_input(c, std::string_view(c->input.data(), n));
        if (c->closed || c->closing) return;
        if (c->sends.size() >= Pending_sends_limit)
            c->read_paused = true; // the sender waits in TCP until RAVDLL takes its frames
        else
            Read(c);
    });
}

void Server::Handle_input(const Client_ptr& c, std::string_view data)
{
    std::string text;
    while (!c->closed && !c->closing) {
        const Message_reader::Result r = c->reader.Next(data, text);
        if (r == Message_reader::Result::none) return;
        if (r == Message_reader::Result::bad)
            Bad_command(c, text);
        else
            Handle_command(c, Parse_command(text));
    }
}

void Server::Bad_command(const Client_ptr& c, const std::string& why)
{
    Reply(c, Error_message(why));
    if (++c->bad_in_row >= Bad_in_row_limit) Drop(c, "kept sending bad commands", &dropped_bad_);
}

void Server::Handle_command(const Client_ptr& c, const Command& cmd)
{
    if (cmd.kind == Command_kind::malformed) {
        Bad_command(c, cmd.problem);
        return;
    }
    if (cmd.kind == Command_kind::echo) {
        c->bad_in_row = 0;
        Reply(c, "< echo >");
        return;
    }
    if (c->mode == Mode::greeting) {
        if (cmd.kind != Command_kind::open) {
            Bad_command(c, "open a bus first");
        } else if (cmd.bus != bus_name_) {
            Bad_command(c, "no bus " + cmd.bus + " here; this server has " + bus_name_);
        } else {
            c->bad_in_row = 0;
            c->mode = Mode::bcm;
            c->timer.cancel();
            Reply(c, "< ok >");
        }
        return;
    }
    c->bad_in_row = 0;
    switch (cmd.kind) {
    case Command_kind::open: Reply(c, Error_message("a bus is open already")); break;
    case Command_kind::rawmode:
        Reply(c, "< ok >");
        if (c->mode != Mode::raw) {
            c->mode = Mode::raw;
            c->raw_live = false;
            c->held.clear();
            c->timer.expires_after(Raw_grace);
            c->timer.async_wait([this, c](const asio::error_code& ec) {
                if (ec || c->closed || c->mode != Mode::raw) return;
                c->raw_live = true;
                std::string held;
                held.swap(c->held);
                Deliver(c, held);
            });
        }
        break;
    case Command_kind::bcmmode:
        c->mode = Mode::bcm;
        c->raw_live = false;
        c->held.clear();
        c->timer.cancel();
        Reply(c, "< ok >");
        break;
    case Command_kind::send: Queue_send(c, cmd.frame, false, 0); break;
    case Command_kind::add: Add_cyclic(c, cmd); break;
    case Command_kind::update: {
        const auto job = c->jobs.find(cmd.frame.identifier & ~RAVDLL_ID_REMOTE);
        if (job == c->jobs.end())
            Reply(c, Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        else
            job->second->frame = cmd.frame;
        break;
    }
    case Command_kind::remove:
        if (c->jobs.erase(cmd.frame.identifier & ~RAVDLL_ID_REMOTE) == 0)
            Reply(c, Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        break;
    default: Reply(c, Error_message(cmd.problem)); break;
    }
}

void Server::Queue_send(const Client_ptr& c, const Can_frame& f, bool cyclic, uint32_t key)
{
    c->sends.push_back({f, cyclic, key});
    if (c->sends.size() == 1) ready_.push_back(c);
    Pump();
}

void Server::Add_cyclic(const Client_ptr& c, const Command& cmd)
{
    if (cmd.interval_us < Min_interval_us) {
        Reply(c, Error_message("the interval must be at least 1 ms"));
        return;
    }
    const uint32_t key = cmd.frame.identifier & ~RAVDLL_ID_REMOTE;
    auto& slot = c->jobs[key];
    if (!slot) {
        if (c->jobs.size() > Cyclic_jobs_limit) {
            c->jobs.erase(key);
            Reply(c, Error_message("too many cyclic sends"));
            return;
        }
        slot = std::make_unique<Cyclic>(io_);
    }
    static uint64_t generations = 0;
    slot->frame = cmd.frame;
    slot->interval = std::chrono::microseconds(cmd.interval_us);
    slot->generation = ++generations;
    slot->timer.expires_after(0s); // the first one at once
    Arm_cyclic(c, key, *slot);
}

void Server::Arm_cyclic(const Client_ptr& c, uint32_t key, Cyclic& job)
{
    job.timer.async_wait([this, c, key, generation = job.generation](const asio::error_code& ec) {
        if (ec || c->closed || c->closing) return;
        const auto it = c->jobs.find(key);
        if (it == c->jobs.end() || it->second->generation != generation) return; // replaced or deleted
        Cyclic& j = *it->second;
        // A frame still waiting for room is not doubled: the period stretches instead.
        if (!j.queued && c->sends.size() < Pending_sends_limit) {
            j.queued = true;
            Queue_send(c, j.frame, true, key);
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = j.timer.expiry() + j.interval;
        if (next < now) next = now + j.interval;
        j.timer.expires_at(next);
        Arm_cyclic(c, key, j);
    });
}

void Server::Reply(const Client_ptr& c, const std::string& message)
{
    if (c->closed) return;
    if (c->out.size() + c->out_writing.size() + message.size() > o_.max_output) {
        Drop(c, "reads too slowly", &dropped_slow_);
        return;
    }
    // In raw mode replies travel between frames: the same separator.
    if (c->mode == Mode::raw) c->out += ' ';
    c->out += message;
    Write(c);
}

void Server::Deliver(const Client_ptr& c, const std::string& message)
{
    if (c->closed || c->closing || message.empty()) return;
    if (c->out.size() + c->out_writing.size() + message.size() > o_.max_output) {
        Drop(c, "reads too slowly", &dropped_slow_);
        return;
    }
    c->out += message;
    Write(c);
}

void Server::Write(const Client_ptr& c)
{
    if (c->writing || c->out.empty() || c->closed) return;
    c->out_writing.swap(c->out);
    c->out.clear();
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->out_writing), [this, c](const asio::error_code& ec, size_t) {
        c->writing = false;
        c->out_writing.clear();
        if (c->closed) return;
        if (ec) {
            Close(c);
            return;
        }
        if (c->closing && c->out.empty()) {
            Close(c);
            return;
        }
        Write(c);
    });
}

void Server::Drop(const Client_ptr& c, const char* why, unsigned long* counter)
{
    if (c->closed) return;
    if (counter) ++*counter;
    std::fprintf(stderr, "ravik-can: %s disconnected: %s\n", c->peer.c_str(), why);
    Close(c);
}

void Server::Close_after_flush(const Client_ptr& c)
{
    if (c->closed || c->closing) return;
    c->closing = true;
    if (!c->writing && c->out.empty()) {
        Close(c);
        return;
    }
    c->timer.expires_after(Close_flush);
    c->timer.async_wait([this, c](const asio::error_code& ec) {
        if (!ec) Close(c);
    });
}

void Server::Close(const Client_ptr& c)
{
    if (c->closed) return;
    c->closed = true;
    asio::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->timer.cancel();
    c->jobs.clear();
    c->sends.clear();
    c->held.clear();
    // Not erased here: the caller may be walking the list.
    asio::post(io_, [this] { std::erase_if(clients_, [](const Client_ptr& k) { return k->closed; }); });
}

void Server::Stop(int exit_code)
{
    if (stopping_) return;
    stopping_ = true;
    exit_code_ = exit_code;
    {
        // Frames that still arrive wait in the bridge: the loop is to run dry.
        std::lock_guard hold(Bridge->lock);
        Bridge->wake = nullptr;
    }
    asio::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    connect_timer_.cancel();
    retry_timer_.cancel();
    restart_timer_.cancel();
    beacon_timer_.cancel();
    beacon_socket_.close(ignored);
    for (const Client_ptr& c : std::vector<Client_ptr>(clients_)) Close_after_flush(c);
    ready_.clear();
    // The loop ends once the last client's output is out (or its flush time is up).
}

void Server::Beacon()
{
    asio::error_code ignored;
    beacon_socket_.send_to(asio::buffer(beacon_text_), beacon_to_, 0, ignored);
    beacon_timer_.expires_after(Beacon_period);
    beacon_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) Beacon();
    });
}

int Server::Run()
{
    if (!Construct()) return Exit_setup;

    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(o_.listen_host, ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: cannot listen on %s: not an IP address\n", o_.listen_host.c_str());
        return Exit_setup;
    }
    const tcp::endpoint where(address, o_.listen_port);
    acceptor_.open(where.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: cannot listen on %s: %s\n", Endpoint_text(where).c_str(),
            ec.message().c_str());
        return Exit_setup;
    }
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    std::printf("ravik-can: serving %s on %s\n", bus_name_.c_str(), Endpoint_text(bound).c_str());
    std::fflush(stdout);
    if (!address.is_loopback())
        std::fprintf(stderr,
            "ravik-can: warning: %s is reachable from other machines, and the protocol has no "
            "authentication: anyone who reaches it can use the bus\n",
            Endpoint_text(bound).c_str());

    if (o_.beacon) {
        // Loopback servers announce themselves on loopback only.
        const bool local = address.is_loopback();
        beacon_socket_.open(asio::ip::udp::v4(), ec);
        if (!ec && !local) beacon_socket_.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) {
            std::fprintf(stderr, "ravik-can: no beacon: %s\n", ec.message().c_str());
        } else {
            beacon_to_ = asio::ip::udp::endpoint(
                local ? asio::ip::address_v4::loopback() : asio::ip::address_v4::broadcast(), o_.beacon_port);
            const std::string host = address.is_unspecified() ? asio::ip::host_name() : address.to_string();
            beacon_text_ = "<CANBeacon name=\"" + asio::ip::host_name() +
                "\" type=\"SocketCAN\" description=\"ravik-can serve\"><URL>can://" +
                (address.is_v6() && !address.is_unspecified() ? "[" + host + "]" : host) + ":" +
                std::to_string(bound.port()) + "</URL><Bus name=\"" + bus_name_ + "\"/></CANBeacon>";
            Beacon();
        }
    }

    {
        std::lock_guard hold(Bridge->lock);
        Bridge->wake = [this] { asio::post(io_, [this] { Drain_link(); }); };
    }
    signals_.async_wait([this](const asio::error_code& e, int) {
        if (!e) Stop(Exit_ok);
    });
    Accept();
    Start_link();
    io_.run();

    {
        std::lock_guard hold(Bridge->lock);
        Bridge->wake = nullptr;
    }
    dll_.Stop_Commdev();
    dll_.Register_resive_event(nullptr);
    std::fprintf(stderr,
        "ravik-can: %lu clients served, %lu refused; %lu dropped for bad commands, %lu for reading too "
        "slowly; %lu frames received, %lu sent\n",
        served_, refused_, dropped_bad_, dropped_slow_, frames_in_, frames_out_);
    return exit_code_;
}

} // namespace

int Serve_main(const Serve_options& options, const Ravdll_exports& exports)
{
    Server server(options, exports);
    return server.Run();
}
