// One TCP client of ravik-can serve, in the shape of Asio's chat-server
// session: it reads its socket, answers its commands and writes what it is
// given; the server (its host) owns the bus and the turn of sends.
#pragma once

#include "ravik_can_frame.h"
#include "serve.h"
#include "serve_protocol.h"

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace ravik::serve {

using tools::Can_frame;

class Client_session;
using Session_ptr = std::shared_ptr<Client_session>;

// The server's own figures, printed when it ends.
struct Serve_counters {
    unsigned long served = 0, refused = 0, dropped_bad = 0, dropped_slow = 0;
};

// What a session needs of the server.
class Session_host {
public:
    virtual const std::string& Bus_name() const = 0;
    // The session has sends waiting (one more than before): its turn, then the queue's room.
    virtual void Sends_waiting(const Session_ptr& session) = 0;
    // The session closed: the server forgets it.
    virtual void Leave(const Session_ptr& session) = 0;

protected:
    ~Session_host() = default;
};

class Client_session : public std::enable_shared_from_this<Client_session> {
public:
    Client_session(asio::ip::tcp::socket socket, std::string peer, const Serve_options& options,
        Session_host& host, Serve_counters& counters);

    // Greets the client and reads its commands.
    void Start();
    // A frame on the bus in the protocol's text: sent in raw mode, held while
    // raw mode begins, else passed over.
    void Deliver_frame(const std::string& message);
    // A reply to the client; a client that does not read its replies is dropped.
    void Reply(const std::string& message);
    // Closes once its output is out, or after a second.
    void Close_after_flush();

    // The oldest send waiting for room in RAVDLL's queue; Sent once it is in.
    bool Has_send() const { return !sends_.empty(); }
    size_t Sends() const { return sends_.size(); }
    const Can_frame& Next_send() const { return sends_.front().frame; }
    void Sent();

    bool Closed() const { return closed_; }
    const std::string& Peer() const { return peer_; }

private:
    enum class Mode { greeting, bcm, raw };

    struct Cyclic {
        explicit Cyclic(const asio::any_io_executor& executor) : timer(executor) { }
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

    void Read();
    void Handle_input(std::string_view data);
    void Handle_command(const Command& cmd);
    void Bad_command(const std::string& why);
    void Queue_send(const Can_frame& f, bool cyclic, uint32_t key);
    void Add_cyclic(const Command& cmd);
    void Arm_cyclic(uint32_t key, Cyclic& job);
    void Deliver(const std::string& message);
    void Write();
    void Drop(const char* why, unsigned long* counter);
    void Close();

    asio::ip::tcp::socket socket_;
    const std::string peer_;
    const Serve_options& o_;
    Session_host& host_;
    Serve_counters& counters_;
    Mode mode_ = Mode::greeting;
    bool raw_live_ = false; // raw mode past its grace: frames go out
    bool closed_ = false;
    bool closing_ = false; // flushing its last output
    bool read_paused_ = false;
    bool writing_ = false;
    int bad_in_row_ = 0;
    asio::steady_timer timer_; // handshake time-out, raw grace or close flush
    Message_reader reader_;
    std::array<char, 4096> input_ {};
    std::string out_, out_writing_, held_;
    std::deque<Pending_send> sends_;
    std::map<uint32_t, std::unique_ptr<Cyclic>> jobs_;
    uint64_t generations_ = 0;
};

} // namespace ravik::serve
