#include "serve_link.h"

#include "exit_codes.h"
#include "link_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace ravik::tools;

namespace ravik::serve {

using namespace ravik::ravdll_client;

namespace {

using namespace std::chrono_literals;

// Retries of a lost link: soon at first, then ever less often.
constexpr std::chrono::milliseconds First_retry = 250ms, Last_retry = 8s;

Link_bridge& Bridge = Link_bridge::Shared();

} // namespace

Serve_link::Serve_link(
    asio::io_context& io, const Serve_options& options, const Ravdll_exports& dll, Link_listener& listener)
    : io_(io), o_(options), dll_(dll), listener_(listener), connect_timer_(io), restart_timer_(io),
      bus_name_("ravik" + std::to_string(options.device))
{
}

bool Serve_link::List(std::string& why, bool& no_driver)
{
    no_driver = false;
    if (!dll_.Construct_Commdev()) {
        why = "the driver cannot list the interfaces";
        for (const Link_event& e : Bridge.Take_all()) {
            if (e.is_frame) continue;
            why = Ravdll_code_text(e.code);
            no_driver = no_driver || e.code == RAVDLL_NO_DRIVER;
        }
        return false;
    }
    const int32_t count = dll_.Get_number_connected_device();
    Bridge.Clear();
    if (o_.device < count) return true;
    why = "no interface " + std::to_string(o_.device) + " (" + std::to_string(count) + " attached)";
    return false;
}

bool Serve_link::Construct()
{
    // Queue refusals come back as Send_CAN's false on the loop's own thread.
    Bridge.Pass_over_refusals(true);
    dll_.Register_error_event(Link_bridge::On_error);
    std::string why;
    bool no_driver = false;
    if (!List(why, no_driver)) {
        // --keep-going waits for an interface to be plugged in, as for a lost one; a missing driver is for good.
        if (!o_.keep_going || no_driver) {
            std::fprintf(stderr, "ravik-can: %s\n", why.c_str());
            return false;
        }
        std::fprintf(stderr, "ravik-can: %s; waiting for it (--keep-going)\n", why.c_str());
        lost_ = true; // said: the retries are quiet
        attempted_ = true;
    }
    dll_.Register_resive_event(Link_bridge::On_receive);
    return true;
}

void Serve_link::Start()
{
    Bridge.Set_wake([this] { asio::post(io_, [this] { Drain(); }); });
    Start_link();
}

void Serve_link::Start_link()
{
    // Listed again before each restart: an interface unplugged and plugged in
    // again may be there under another tty, and one not there at first may
    // have come.
    if (attempted_) {
        std::string why;
        bool no_driver = false;
        if (!List(why, no_driver)) {
            Failed(Exit_setup, why);
            return;
        }
    }
    attempted_ = true;
    state_ = State::starting;
    dll_.Start_Commdev(o_.device);
    // The start's own failures are reported before it returns.
    Drain();
    if (state_ != State::starting) return;
    connect_timer_.expires_after(Connect_timeout);
    connect_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || state_ != State::starting) return;
        dll_.Stop_Commdev();
        Failed(Exit_link, bus_name_ + ": no answer from the interface");
    });
}

bool Serve_link::Send(const Can_frame& frame)
{
    if (state_ != State::connected || !dll_.Send_CAN(frame.identifier, frame.data, frame.length))
        return false;
    ++frames_out_;
    return true;
}

void Serve_link::Stop()
{
    // Drain tests this between events, and the restart timer's handler tests it in case it was
    // already queued when cancelled.
    stopping_ = true;
    // Frames that still arrive wait in the bridge: the loop is to run dry.
    Bridge.Set_wake(nullptr);
    connect_timer_.cancel();
    restart_timer_.cancel();
}

void Serve_link::Close()
{
    // Cleared before the stop, so that events the stop raises post nothing to the loop.
    Bridge.Set_wake(nullptr);
    dll_.Stop_Commdev();
    dll_.Register_resive_event(nullptr);
}

void Serve_link::Drain()
{
    const std::deque<Link_event> events = Bridge.Take_all();
    for (const Link_event& e : events) {
        if (stopping_) return;
        if (e.is_frame) {
            ++frames_in_;
            listener_.Link_frame(e.frame, e.time_us);
        } else {
            On_code(e.code);
        }
    }
    // A frame that came through may have made room in RAVDLL's queue.
    if (!events.empty()) listener_.Link_moved();
}

void Serve_link::On_code(int32_t code)
{
    if (code == RAVDLL_CONNECTED) {
        if (state_ == State::starting) On_connected();
        return;
    }
    // While a lost link is being retried, repeated failures print nothing.
    if (!lost_)
        std::fprintf(stderr, "ravik-can: %s: code %d: %s\n", bus_name_.c_str(), code, Ravdll_code_text(code));
    switch (code) {
    case RAVDLL_NO_ANSWER: Failed(Exit_link, "link lost: the interface stopped answering"); break;
    case RAVDLL_WRONG_FIRMWARE: Failed(Exit_firmware, "link lost: wrong firmware on the interface"); break;
    case RAVDLL_OPEN_FAILED:
        if (state_ == State::starting)
            Failed(first_start_ ? Exit_setup : Exit_link, "cannot open the interface");
        break;
    case RAVDLL_NOT_CONSTRUCTED:
    case RAVDLL_ALREADY_RUNNING:
        if (state_ == State::starting) Failed(Exit_link, "the link cannot start");
        break;
    default: break;
    }
}

void Serve_link::On_connected()
{
    connect_timer_.cancel();
    // A true result means that the settings failed.
    if (Apply_line_settings(dll_, o_)) {
        dll_.Stop_Commdev();
        Failed(Exit_link, "the interface refused the line settings");
        return;
    }
    state_ = State::connected;
    first_start_ = false;
    lost_ = false;
    retry_delay_ = First_retry;
    std::printf("ravik-can: %s connected\n", bus_name_.c_str());
    std::fflush(stdout);
    listener_.Link_up();
}

void Serve_link::Failed(int exit_code, const std::string& why)
{
    // --keep-going tries again whatever the interface did, the gateway's rule
    // too: even a wrong firmware answer may be a corrupted one.
    const bool restarting = o_.keep_going;
    const bool was_lost = lost_;
    state_ = State::down;
    connect_timer_.cancel();
    if (!restarting) {
        listener_.Link_lost(why, false);
        std::fprintf(stderr, "ravik-can: %s\n", why.c_str());
        listener_.Link_ended(exit_code);
        return;
    }
    // Clients stay; they hear of the loss once, and of the link's return.
    lost_ = true;
    if (!was_lost) {
        retry_delay_ = First_retry;
        listener_.Link_lost(why, true);
    }
    // The retries are quiet: one line when the link goes, the next when it is back.
    if (!was_lost) std::fprintf(stderr, "ravik-can: %s; restarting the link until it is back\n", why.c_str());
    restart_timer_.expires_after(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, std::chrono::milliseconds(Last_retry));
    restart_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) Start_link();
    });
}

} // namespace ravik::serve
