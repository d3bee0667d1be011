// ravik-can serve's link: RAVDLL constructed and started on the server's
// event loop, its codes read, a lost link restarted or the end reported. The
// library's thread only queues on the bridge; the loop drains it.
#pragma once

#include "ravik_can_frame.h"
#include "serve.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace ravik::serve {

using tools::Can_frame;

// What the link tells the server, on the loop's thread.
class Link_listener {
public:
    virtual void Link_frame(const Can_frame& frame, int64_t time_us) = 0;
    // Connected, the line settings applied: sends may go.
    virtual void Link_up() = 0;
    // Frames came through: RAVDLL's queue may have room again.
    virtual void Link_moved() = 0;
    // The link went down: `restarting` when it is tried again (--keep-going),
    // else the server ends.
    virtual void Link_lost(const std::string& why, bool restarting) = 0;
    // The link is not restarted: the server ends with `exit_code`.
    virtual void Link_ended(int exit_code) = 0;

protected:
    ~Link_listener() = default;
};

class Serve_link {
public:
    Serve_link(asio::io_context& io, const Serve_options& options,
        const ravik::ravdll_client::Ravdll_exports& dll, Link_listener& listener);
    Serve_link(const Serve_link&) = delete;
    Serve_link& operator=(const Serve_link&) = delete;

    // Constructs the library and checks the interface is there; false (and
    // says why on stderr) when not.
    bool Construct();
    // Has the bridge wake the loop, and starts the link.
    void Start();
    // Hands one frame to RAVDLL's queue; false when it is full or the link is not up.
    bool Send(const Can_frame& frame);
    // No more events are handled; the loop is to run dry.
    void Stop();
    // After the loop: the link stopped, no more frames.
    void Close();

    bool Connected() const { return state_ == State::connected; }
    // "ravik0": the bus the clients open.
    const std::string& Bus_name() const { return bus_name_; }
    unsigned long Frames_in() const { return frames_in_; }
    unsigned long Frames_out() const { return frames_out_; }

private:
    enum class State { down, starting, connected };

    // Lists the interfaces: true when the one asked for is there, else why not.
    bool List(std::string& why, bool& no_driver);
    void Start_link();
    void Drain();
    void On_code(int32_t code);
    void On_connected();
    void Failed(int exit_code, const std::string& why);

    asio::io_context& io_;
    const Serve_options& o_;
    const ravik::ravdll_client::Ravdll_exports& dll_;
    Link_listener& listener_;
    asio::steady_timer connect_timer_, restart_timer_;
    const std::string bus_name_;
    State state_ = State::down;
    bool first_start_ = true;
    bool stopping_ = false;
    bool lost_ = false; // down since a loss, being retried
    bool attempted_ = false; // a start was tried: the next lists the interfaces again
    std::chrono::milliseconds retry_delay_ {};
    unsigned long frames_in_ = 0, frames_out_ = 0;
};

} // namespace ravik::serve
