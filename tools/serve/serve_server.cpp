// The server: one asio event loop on the main thread owns the sockets, the
// timers and every call into RAVDLL; the library's link thread only hands
// received frames and codes over through the bridge. Here: accepting
// clients, the fan-out of the bus to them, the turn of their sends, and the
// discovery beacon.
#include "serve.h"

#include "exit_codes.h"
#include "serve_link.h"
#include "serve_protocol.h"
#include "serve_session.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

using namespace ravik::tools;

namespace ravik::serve {

using namespace ravik::ravdll_client;

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// RAVDLL's queue was full: one frame takes about 0.3 ms on the link.
constexpr auto Retry_delay = 2ms;
constexpr auto Accept_retry = 100ms;
constexpr auto Beacon_period = 3s;
constexpr auto Stop_flush = 250ms;
constexpr int Kernel_send_buffer = 64 * 1024;
// What the link carries at most, frames/s, and the share of it cyclic sends
// may take: the rest is left to the clients' own sends.
constexpr double Link_frames_per_s = 2500;
constexpr double Cyclic_share = 0.6;
// A CAN frame with 8 bytes and its stuff bits, in bits on the bus.
constexpr double Bits_per_frame = 135;
// Sent frames waiting to come back from the interface, to tell the sender's echo.
constexpr size_t In_flight_limit = 1024;
constexpr auto In_flight_age = 2s;
// SocketCAN's error classes, as socketcand passes error frames on.
constexpr uint32_t Error_bus_off = 0x40, Error_restarted = 0x100;

double Cyclic_budget(const Serve_options& o)
{
    double frames = Link_frames_per_s;
    if (o.bitrate) frames = std::min(frames, double(*o.bitrate) / Bits_per_frame);
    return frames * Cyclic_share;
}

bool Same_frame(const Can_frame& a, const Can_frame& b)
{
    if (a.identifier != b.identifier || a.length != b.length) return false;
    if (a.identifier & RAVDLL_ID_REMOTE) return true;
    return std::equal(a.data, a.data + std::clamp(a.length, 0, 8), b.data);
}

std::string Endpoint_text(const tcp::endpoint& e)
{
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

class Server final : Link_listener, Session_host {
public:
    Server(const Serve_options& o, const Ravdll_exports& dll)
        : o_(o), acceptor_(io_), signals_(io_, SIGINT, SIGTERM), retry_timer_(io_), beacon_timer_(io_),
          beacon_socket_(io_), link_(io_, o, dll, *this), cyclic_budget_(Cyclic_budget(o))
    {
    }

    int Run();

private:
    // Link_listener
    void Link_frame(const Can_frame& frame, int64_t time_us) override;
    void Link_up() override;
    void Link_moved() override { Pump(); }
    void Link_lost(const std::string& why, bool restarting) override;
    void Link_ended(int exit_code) override { Stop(exit_code); }
    // Session_host
    const std::string& Bus_name() const override { return link_.Bus_name(); }
    void Sends_waiting(const Session_ptr& session) override;
    bool Link_down() const override { return link_lost_; }
    bool Cyclic_room(const Client_session& session, double own, double wanted) const override;
    Bus_figures Figures() const override { return figures_; }
    void Leave(const Session_ptr& session) override;

    bool Listen(asio::ip::address& address, tcp::endpoint& bound);
    void Start_beacon(const asio::ip::address& address, const tcp::endpoint& bound);
    void Accept();
    void Fan_out(const Can_frame& frame, int64_t time_us, uint64_t except);
    void Error_to_all(uint32_t error_class);
    // The sender of a frame the interface returned, 0 for another node's.
    uint64_t Echo_of(const Can_frame& frame);
    void Pump();
    void Stop(int exit_code);
    void Beacon();

    const Serve_options& o_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer retry_timer_, beacon_timer_;
    asio::ip::udp::socket beacon_socket_;
    std::string beacon_text_;
    asio::ip::udp::endpoint beacon_to_;
    Serve_link link_;
    std::vector<Session_ptr> clients_;
    std::deque<Session_ptr> ready_; // clients with sends waiting, in turn
    bool retry_armed_ = false;
    bool stopping_ = false;
    int exit_code_ = Exit_ok;
    Serve_counters counters_;
    const double cyclic_budget_;
    Bus_figures figures_;
    bool link_lost_ = false; // lost and being restarted
    uint64_t next_id_ = 1;
    struct In_flight {
        Can_frame frame;
        uint64_t sender;
        std::chrono::steady_clock::time_point at;
    };
    std::deque<In_flight> in_flight_;
};

void Server::Link_frame(const Can_frame& frame, int64_t time_us)
{
    ++figures_.rx_frames;
    if (!(frame.identifier & RAVDLL_ID_REMOTE)) figures_.rx_bytes += unsigned(std::clamp(frame.length, 0, 8));
    const bool tell_sender = o_.receive_own || !o_.interface_echoes;
    Fan_out(frame, time_us, tell_sender ? 0 : Echo_of(frame));
}

uint64_t Server::Echo_of(const Can_frame& frame)
{
    const auto now = std::chrono::steady_clock::now();
    while (!in_flight_.empty() && now - in_flight_.front().at > In_flight_age) in_flight_.pop_front();
    // Returned frames come back in the order they went; one that matches
    // further on means the ones before it never came back.
    for (size_t i = 0; i < in_flight_.size(); ++i) {
        if (!Same_frame(in_flight_[i].frame, frame)) continue;
        const uint64_t sender = in_flight_[i].sender;
        in_flight_.erase(in_flight_.begin(), in_flight_.begin() + ptrdiff_t(i) + 1);
        return sender;
    }
    return 0;
}

void Server::Error_to_all(uint32_t error_class)
{
    const std::string message = Error_frame_message(error_class, Now_us());
    for (const Session_ptr& c : std::vector<Session_ptr>(clients_)) c->Deliver_error(message);
}

void Server::Link_lost(const std::string&, bool restarting)
{
    // As socketcand passes on a controller gone bus-off: an error frame. The
    // reasons go to stderr; `< error ... >` texts are replies to commands.
    Error_to_all(Error_bus_off);
    for (const Session_ptr& c : ready_) c->in_turn = false;
    ready_.clear();
    in_flight_.clear();
    if (restarting) {
        // The clients stay; what they sent cannot go out.
        link_lost_ = true;
        for (const Session_ptr& c : clients_) c->Drop_sends();
        return;
    }
    // A reset, not an end of stream: both python-can versions then fail
    // their next read with a connection error instead of waiting forever.
    for (const Session_ptr& c : std::vector<Session_ptr>(clients_)) c->Close_after_flush(true);
}

void Server::Link_up()
{
    if (link_lost_) {
        link_lost_ = false;
        Error_to_all(Error_restarted);
    }
    Pump();
}

bool Server::Cyclic_room(const Client_session& session, double own, double wanted) const
{
    double others = 0;
    size_t open = 0;
    for (const Session_ptr& c : clients_) {
        if (!c->Active()) continue;
        ++open;
        if (c.get() != &session) others += c->Cyclic_rate();
    }
    // Within the link's budget, and within an equal part of it per client.
    (void)own;
    return others + wanted <= cyclic_budget_ && wanted <= cyclic_budget_ / double(std::max<size_t>(open, 1));
}

void Server::Sends_waiting(const Session_ptr& session)
{
    if (!session->in_turn) {
        session->in_turn = true;
        ready_.push_back(session);
    }
    Pump();
}

void Server::Leave(const Session_ptr&)
{
    // Not erased here: the caller may be walking the list.
    asio::post(io_, [this] { std::erase_if(clients_, [](const Session_ptr& k) { return k->Closed(); }); });
}

// A frame on the bus to every client but the one with id `except`.
void Server::Fan_out(const Can_frame& frame, int64_t time_us, uint64_t except)
{
    const std::string message = Frame_message(frame, time_us);
    for (const Session_ptr& c : clients_)
        if (c->Id() != except) c->Deliver_frame(frame, time_us, message);
}

// Passes waiting sends to RAVDLL, one client after another, until its queue is full.
void Server::Pump()
{
    if (!link_.Connected()) return;
    while (!ready_.empty()) {
        const Session_ptr c = ready_.front();
        if (!c->Active() || !c->Has_send()) {
            c->in_turn = false;
            ready_.pop_front();
            continue;
        }
        const Can_frame frame = c->Next_send();
        if (!link_.Send(frame)) {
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
        ++figures_.tx_frames;
        if (!(frame.identifier & RAVDLL_ID_REMOTE))
            figures_.tx_bytes += unsigned(std::clamp(frame.length, 0, 8));
        ready_.pop_front();
        c->Sent();
        if (c->Has_send())
            ready_.push_back(c);
        else
            c->in_turn = false;
        if (!o_.interface_echoes) {
            // No frame comes back from the interface: the others hear it from us.
            Fan_out(frame, Now_us(), o_.receive_own ? 0 : c->Id());
        } else if (!o_.receive_own) {
            if (in_flight_.size() >= In_flight_limit) in_flight_.pop_front();
            in_flight_.push_back({frame, c->Id(), std::chrono::steady_clock::now()});
        }
    }
}

void Server::Accept()
{
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of descriptors and the like: try again a little later, without spinning.
            auto t = std::make_shared<asio::steady_timer>(io_, Accept_retry);
            t->async_wait([this, t](const asio::error_code& e) {
                if (!e && !stopping_) Accept();
            });
            return;
        }
        asio::error_code ignored;
        const std::string peer = Endpoint_text(socket.remote_endpoint(ignored));
        socket.set_option(tcp::no_delay(true), ignored);
        // A fixed kernel buffer: a client that stops reading is found within
        // about a second of saturated traffic.
        socket.set_option(asio::socket_base::send_buffer_size(Kernel_send_buffer), ignored);
        Session_host& host = *this;
        const std::string address = socket.remote_endpoint(ignored).address().to_string();
        auto c = std::make_shared<Client_session>(
            std::move(socket), next_id_++, peer, address, o_, host, counters_);
        size_t open = 0, same_peer = 0;
        for (const Session_ptr& k : clients_) {
            if (!k->Active()) continue;
            ++open;
            if (k->Peer_address() == address) ++same_peer;
        }
        if (open >= o_.max_clients || same_peer >= o_.max_per_peer) {
            ++counters_.refused;
            const bool all = open >= o_.max_clients;
            std::fprintf(stderr, "ravik-can: %s refused: %zu clients %s already\n", peer.c_str(),
                all ? open : same_peer, all ? "" : ("from " + address).c_str());
            c->Reply(Error_message(all ? "too many clients" : "too many clients from " + address));
            c->Close_after_flush();
        } else {
            ++counters_.served;
            clients_.push_back(c);
            c->Start();
        }
        Accept();
    });
}

void Server::Stop(int exit_code)
{
    if (stopping_) return;
    stopping_ = true;
    exit_code_ = exit_code;
    link_.Stop();
    asio::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    retry_timer_.cancel();
    beacon_timer_.cancel();
    beacon_socket_.close(ignored);
    // A signal ends the server within a second: clients that do not read get little time.
    for (const Session_ptr& c : std::vector<Session_ptr>(clients_)) c->Close_after_flush(false, Stop_flush);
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

// Opens the listening socket; false (and says why) when it cannot.
bool Server::Listen(asio::ip::address& address, tcp::endpoint& bound)
{
    asio::error_code ec;
    address = asio::ip::make_address(o_.listen_host, ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: cannot listen on %s: not an IP address\n", o_.listen_host.c_str());
        return false;
    }
    const tcp::endpoint where(address, o_.listen_port);
    acceptor_.open(where.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: cannot listen on %s: %s\n", Endpoint_text(where).c_str(),
            ec.message().c_str());
        return false;
    }
    bound = acceptor_.local_endpoint(ec);
    std::printf("ravik-can: serving %s on %s\n", Bus_name().c_str(), Endpoint_text(bound).c_str());
    std::fflush(stdout);
    if (!address.is_loopback())
        std::fprintf(stderr,
            "ravik-can: warning: %s is reachable from other machines, and the protocol has no "
            "authentication: anyone who reaches it can use the bus\n",
            Endpoint_text(bound).c_str());
    return true;
}

void Server::Start_beacon(const asio::ip::address& address, const tcp::endpoint& bound)
{
    // The beacon leaves from the listening address, so through its interface
    // only; loopback servers announce themselves on loopback only.
    const bool local = address.is_loopback();
    asio::ip::address_v4 from = asio::ip::address_v4::any();
    if (address.is_v4())
        from = address.to_v4();
    else if (local)
        from = asio::ip::address_v4::loopback();
    asio::error_code ec;
    beacon_socket_.open(asio::ip::udp::v4(), ec);
    if (!ec && !local) beacon_socket_.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) beacon_socket_.bind(asio::ip::udp::endpoint(from, 0), ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: no beacon: %s\n", ec.message().c_str());
        return;
    }
    if (local)
        std::fprintf(stderr,
            "ravik-can: the beacon stays on this machine: a server on loopback cannot be found from other "
            "machines (--listen names an address they reach)\n");
    beacon_to_ = asio::ip::udp::endpoint(
        local ? asio::ip::address_v4::loopback() : asio::ip::address_v4::broadcast(), o_.beacon_port);
    const std::string host = address.is_unspecified() ? asio::ip::host_name() : address.to_string();
    beacon_text_ = "<CANBeacon name=\"" + asio::ip::host_name() +
        "\" type=\"SocketCAN\" description=\"ravik-can serve\"><URL>can://" +
        (address.is_v6() && !address.is_unspecified() ? "[" + host + "]" : host) + ":" +
        std::to_string(bound.port()) + "</URL><Bus name=\"" + Bus_name() + "\"/></CANBeacon>";
    Beacon();
}

int Server::Run()
{
    if (!link_.Construct()) return Exit_setup;
    asio::ip::address address;
    tcp::endpoint bound;
    if (!Listen(address, bound)) return Exit_setup;
    if (o_.beacon) Start_beacon(address, bound);

    // A closed terminal and Ctrl-\ end the server as Ctrl-C does; a reader of
    // stdout that went away is no reason to end it.
#ifndef _WIN32
    signals_.add(SIGHUP);
    signals_.add(SIGQUIT);
    std::signal(SIGPIPE, SIG_IGN);
#endif
    signals_.async_wait([this](const asio::error_code& e, int) {
        if (!e) Stop(Exit_ok);
    });
    Accept();
    link_.Start();
    io_.run();

    link_.Close();
    std::fprintf(stderr,
        "ravik-can: %lu clients served, %lu refused; %lu dropped for bad commands, %lu for reading too "
        "slowly; %lu frames received, %lu sent\n",
        counters_.served, counters_.refused, counters_.dropped_bad, counters_.dropped_slow, link_.Frames_in(),
        link_.Frames_out());
    return exit_code_;
}

} // namespace

int Serve_main(const Serve_options& options, const Ravdll_exports& exports)
{
    Server server(options, exports);
    return server.Run();
}

} // namespace ravik::serve
