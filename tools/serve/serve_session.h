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
#include <vector>

namespace ravik::serve {

using tools::Can_frame;

class Client_session;
using Session_ptr = std::shared_ptr<Client_session>;

// The server's own figures, printed when it ends.
struct Serve_counters {
    unsigned long served = 0, refused = 0, dropped_bad = 0, dropped_slow = 0;
};

// The bus's figures for `< statistics >`.
struct Bus_figures {
    unsigned long rx_bytes = 0, rx_frames = 0, tx_bytes = 0, tx_frames = 0;
};

// What a session needs of the server.
class Session_host {
public:
    virtual const std::string& Bus_name() const = 0;
    // The session has sends waiting: its turn, then the queue's room.
    virtual void Sends_waiting(const Session_ptr& session) = 0;
    // The link was lost and is being restarted: sends cannot go.
    virtual bool Link_down() const = 0;
    // Whether the session's cyclic load may grow from `own` to `wanted` frames/s.
    virtual bool Cyclic_room(const Client_session& session, double own, double wanted) const = 0;
    virtual Bus_figures Figures() const = 0;
    // The session closed: the server forgets it.
    virtual void Leave(const Session_ptr& session) = 0;

protected:
    ~Session_host() = default;
};

class Client_session : public std::enable_shared_from_this<Client_session> {
public:
    Client_session(asio::ip::tcp::socket socket, uint64_t id, std::string peer, std::string peer_address,
        const Serve_options& options, Session_host& host, Serve_counters& counters);

    // Greets the client and reads its commands.
    void Start();
    // A frame on the bus, and its text: sent in raw mode (held while raw mode
    // begins), through the subscriptions in BCM mode, else passed over.
    void Deliver_frame(const Can_frame& frame, int64_t time_us, const std::string& message);
    // An error frame (link lost, link back) for clients that take frames.
    void Deliver_error(const std::string& message);
    // A reply to the client; a client that does not read its replies is dropped.
    void Reply(const std::string& message);
    // Closes once its output is out, or after `within`; `reset`: with a TCP
    // reset, which every socketcand client reads as a failed connection.
    void Close_after_flush(bool reset = false, std::chrono::milliseconds within = std::chrono::seconds(1));
    // Its unsent frames are dropped (the link went down under them).
    void Drop_sends();

    // The next frame waiting for room in RAVDLL's queue, its own sends and
    // its cyclic ones in turn; Sent once it is in.
    bool Has_send() const;
    const Can_frame& Next_send();
    void Sent();

    // Frames/s of its cyclic sends.
    double Cyclic_rate() const { return cyclic_rate_; }
    bool in_turn = false; // in the server's turn of sends

    // Open and not closing: it holds a slot.
    bool Active() const { return !closed_ && !closing_; }
    bool Closed() const { return closed_; }
    uint64_t Id() const { return id_; }
    const std::string& Peer() const { return peer_; }
    const std::string& Peer_address() const { return peer_address_; }

private:
    enum class Mode { greeting, bcm, raw, control };

    struct Cyclic {
        explicit Cyclic(const asio::any_io_executor& executor) : timer(executor) { }
        asio::steady_timer timer;
        Can_frame frame {};
        std::chrono::microseconds interval {};
        uint64_t generation = 0;
        bool due = false; // its frame waits for its turn: the period stretches instead of doubling
    };

    // A subscription, a content filter or a multiplex filter on one identifier.
    struct Watch {
        explicit Watch(const asio::any_io_executor& executor) : timer(executor) { }
        asio::steady_timer timer;
        std::chrono::microseconds interval {};
        std::vector<std::array<uint8_t, 8>> masks;     // none: every frame; one: content; more: multiplexed
        std::map<size_t, std::array<uint8_t, 9>> last; // per mask: the last delivered length and bytes
        std::chrono::steady_clock::time_point quiet_until {};
        std::string held; // the newest frame due at the end of the interval
        uint64_t generation = 0;
    };

    void Read();
    void Handle_input(std::string_view data);
    void Handle_command(const Command& cmd);
    bool Handle_bcm(const Command& cmd);
    void Bad_command(const std::string& why);
    void Queue_send(const Can_frame& f);
    void Add_cyclic(const Command& cmd);
    void Arm_cyclic(uint32_t key, Cyclic& job);
    void Remove_cyclic(uint32_t key);
    void Add_watch(const Command& cmd);
    void Watch_frame(uint32_t key, Watch& watch, const Can_frame& frame, const std::string& message);
    void Arm_statistics();
    void Enter(Mode mode);
    void Deliver(const std::string& message);
    void Write();
    void Drop(const char* why, unsigned long* counter, bool flush);
    void Close();

    asio::ip::tcp::socket socket_;
    const std::string peer_, peer_address_;
    const uint64_t id_;
    const Serve_options& o_;
    Session_host& host_;
    Serve_counters& counters_;
    Mode mode_ = Mode::greeting;
    bool raw_live_ = false; // raw mode past its grace: frames go out
    bool closed_ = false;
    bool closing_ = false; // flushing its last output
    bool reset_ = false;   // close with a reset
    bool read_paused_ = false;
    bool writing_ = false;
    bool cyclic_next_ = false; // whose turn within the session: a cyclic frame or its own send
    bool next_is_cyclic_ = false;
    bool said_remote_ = false; // a remote frame was dropped for it, and said
    int bad_in_row_ = 0;
    asio::steady_timer timer_; // handshake time-out, raw grace or close flush
    asio::steady_timer stats_timer_;
    std::chrono::microseconds stats_interval_ {};
    Message_reader reader_;
    std::array<char, 4096> input_ {};
    std::string out_, out_writing_, held_;
    std::deque<Can_frame> sends_;
    std::map<uint32_t, std::unique_ptr<Cyclic>> jobs_;
    std::deque<uint32_t> due_; // cyclic jobs whose frame waits, in the order they fell due
    double cyclic_rate_ = 0;
    std::map<uint32_t, std::unique_ptr<Watch>> watches_;
    uint64_t generations_ = 0;
};

} // namespace ravik::serve
