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
constexpr int Kernel_send_buffer = 64 * 1024;

std::string Endpoint_text(const tcp::endpoint& e)
{
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

class Server final : Link_listener, Session_host {
public:
    Server(const Serve_options& o, const Ravdll_exports& dll)
        : o_(o), acceptor_(io_), signals_(io_, SIGINT, SIGTERM), retry_timer_(io_), beacon_timer_(io_),
          beacon_socket_(io_), link_(io_, o, dll, *this)
    {
    }

    int Run();

private:
    // Link_listener
    void Link_frame(const Can_frame& frame, int64_t time_us) override { Fan_out(frame, time_us, nullptr); }
    void Link_up() override { Pump(); }
    void Link_moved() override { Pump(); }
    void Link_lost(const std::string& why) override;
    void Link_ended(int exit_code) override { Stop(exit_code); }
    // Session_host
    const std::string& Bus_name() const override { return link_.Bus_name(); }
    void Sends_waiting(const Session_ptr& session) override;
    void Leave(const Session_ptr& session) override;

    bool Listen(asio::ip::address& address, tcp::endpoint& bound);
    void Start_beacon(const asio::ip::address& address, const tcp::endpoint& bound);
    void Accept();
    void Fan_out(const Can_frame& frame, int64_t time_us, const Client_session* except);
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
};

void Server::Link_lost(const std::string& why)
{
    const std::string message = Error_message(why);
    for (const Session_ptr& c : std::vector<Session_ptr>(clients_)) {
        c->Reply(message);
        c->Close_after_flush();
    }
    ready_.clear();
}

void Server::Sends_waiting(const Session_ptr& session)
{
    if (session->Sends() == 1) ready_.push_back(session);
    Pump();
}

void Server::Leave(const Session_ptr&)
{
    // Not erased here: the caller may be walking the list.
    asio::post(io_, [this] { std::erase_if(clients_, [](const Session_ptr& k) { return k->Closed(); }); });
}

// A frame on the bus to every raw-mode client but `except`.
void Server::Fan_out(const Can_frame& frame, int64_t time_us, const Client_session* except)
{
    const std::string message = Frame_message(frame, time_us);
    for (const Session_ptr& c : clients_)
        if (c.get() != except) c->Deliver_frame(message);
}

// Passes waiting sends to RAVDLL, one client after another, until its queue is full.
void Server::Pump()
{
    if (!link_.Connected()) return;
    while (!ready_.empty()) {
        const Session_ptr c = ready_.front();
        if (c->Closed() || !c->Has_send()) {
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
        ready_.pop_front();
        c->Sent();
        if (c->Has_send()) ready_.push_back(c);
        // No frame comes back from the interface: the others hear it from us.
        if (!o_.interface_echoes) Fan_out(frame, Now_us(), c.get());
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
        auto c = std::make_shared<Client_session>(std::move(socket), peer, o_, host, counters_);
        const size_t open = size_t(std::count_if(
            clients_.begin(), clients_.end(), [](const Session_ptr& k) { return !k->Closed(); }));
        if (open >= o_.max_clients) {
            ++counters_.refused;
            std::fprintf(stderr, "ravik-can: %s refused: %zu clients already\n", peer.c_str(), open);
            c->Reply(Error_message("too many clients"));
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
    for (const Session_ptr& c : std::vector<Session_ptr>(clients_)) c->Close_after_flush();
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
    // Loopback servers announce themselves on loopback only.
    const bool local = address.is_loopback();
    asio::error_code ec;
    beacon_socket_.open(asio::ip::udp::v4(), ec);
    if (!ec && !local) beacon_socket_.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) {
        std::fprintf(stderr, "ravik-can: no beacon: %s\n", ec.message().c_str());
        return;
    }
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
