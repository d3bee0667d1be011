// The gateway's loop on Linux: one thread owns the raw socket and every call
// into RAVDLL; the library's link thread only hands received frames and
// codes over through a locked queue and wakes the loop through an eventfd.
#include "gateway.h"

#include "exit_codes.h"
#include "link_bridge.h"
#include "timed_wait.h"

#include <linux/sock_diag.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

using namespace ravik::tools;

namespace ravik::gateway {

using namespace ravik::ravdll_client;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto Restart_delay = 1s;
// RAVDLL's queue was full: one frame takes about 0.5 ms on the link.
constexpr auto Retry_delay = 2ms;
// A sent frame the interface has not returned by then is not coming back.
constexpr auto Return_patience = 5s;
// Messages read from the socket before the loop looks at the link again.
constexpr int Read_batch = 64;
// How long a write to the SocketCAN interface may wait for room.
constexpr auto Write_patience = 1s;
// An error frame IF did not take is tried again this often, until it is
// written; at the end for at most End_patience.
constexpr auto Error_retry = 10ms;
constexpr auto End_patience = 2s;

// Wakes the loop when the library's thread hands something over. Never
// closed: the library's thread may still call in while the process exits.
// Made by the first gateway, not at the program's start, where it could take
// the number of a closed standard descriptor.
int Wake_fd()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

std::deque<Link_event> Take_events()
{
    uint64_t count;
    [[maybe_unused]] const ssize_t n = read(Wake_fd(), &count, sizeof count);
    return Link_bridge::Shared().Take_all();
}

enum class Link_phase { down, starting, connected };

class Gateway {
public:
    Gateway(const Gateway_options& o, const Ravdll_exports& dll, const Gateway_io& io)
        : o_(o), dll_(dll), io_(io), echo_(o.interface_echoes, Return_patience),
          bus_("ravik" + std::to_string(o.device))
    {
    }
    int Run();
    const Gateway_stats& Stats()
    {
        stats_.returns = echo_.returns();
        // SO_RXQ_OVFL tells the count only with a later frame; the socket's
        // own count has the drops after the last frame read too.
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof memory;
        if (getsockopt(io_.can_fd, SOL_SOCKET, SO_MEMINFO, memory, &size) == 0 &&
            size > SK_MEMINFO_DROPS * sizeof(uint32_t))
            stats_.kernel_dropped = std::max<uint64_t>(stats_.kernel_dropped, memory[SK_MEMINFO_DROPS]);
        return stats_;
    }

private:
    bool Register();
    // Lists the interfaces: -1 when the one asked for is there, else the
    // exit code, and `why`.
    int List(std::string& why);
    void Wait_for_interface(const std::string& why);
    void Start_link();
    void Handle_events();
    void On_code(int32_t code);
    void On_connected();
    void Link_lost(int exit_code, const char* why);
    void Finish(int exit_code);
    void Read_socket();
    bool Offer(const Can_frame& f);
    void Write(const Socketcan_frame& f);
    // An error frame for the programs on IF: written, or kept and tried
    // again until it is.
    void Write_error(const Socketcan_frame& f);
    void Retry_errors(Clock::time_point now);
    void Bus_off();
    void Control();
    void Report();
    int Poll_timeout(Clock::time_point now) const;
    void Say(const std::string& text)
    {
        std::fprintf(io_.messages, "ravik-can gateway: %s\n", text.c_str());
        std::fflush(io_.messages);
    }

    const Gateway_options& o_;
    const Ravdll_exports& dll_;
    const Gateway_io io_;
    Echo_matcher echo_;
    const std::string bus_;
    Gateway_stats stats_;
    Link_phase link_ = Link_phase::down;
    bool ever_connected_ = false;
    bool done_ = false;
    int exit_code_ = Exit_ok;
    std::optional<Can_frame> held_; // waits for room in RAVDLL's queue
    Clock::time_point retry_at_ {}, connect_by_ {};
    std::optional<Clock::time_point> restart_at_;
    std::deque<Socketcan_frame> errors_waiting_; // error frames IF has not taken yet
    Clock::time_point error_retry_at_ {};
    bool bus_off_ = false;           // the bus-off frame went out (or waits) since the link was last up
    bool said_restarting_ = false;   // the restarts are said once per loss
    std::string said_waiting_;       // why the interface is waited for, said once
    bool said_down_ = false; // the interface is down: said once
    int32_t last_code_ = RAVDLL_CONNECTED;
    bool said_no_returns_ = false;
};

bool Gateway::Register()
{
    Link_bridge& bridge = Link_bridge::Shared();
    // Send_CAN's refusals (queue full) are known from its result.
    bridge.Pass_over_refusals(true);
    bridge.Set_wake([] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(Wake_fd(), &one, sizeof one);
    });
    Take_events();
    dll_.Register_error_event(Link_bridge::On_error);
    dll_.Register_resive_event(Link_bridge::On_receive);
    return true;
}

int Gateway::List(std::string& why)
{
    if (!dll_.Construct_Commdev()) {
        why = "the driver cannot list the interfaces";
        int rc = Exit_setup;
        for (const Link_event& e : Take_events())
            if (!e.is_frame) why = Ravdll_code_text(e.code);
        return rc;
    }
    const int32_t count = dll_.Get_number_connected_device();
    Take_events();
    if (o_.device < count) return -1;
    why = "no interface " + std::to_string(o_.device) + " (" + std::to_string(count) + " attached)";
    return Exit_setup;
}

// --keep-going: the interface may be plugged in later; listed again each second.
void Gateway::Wait_for_interface(const std::string& why)
{
    if (why != said_waiting_) Say(why + "; waiting for it (--keep-going)");
    said_waiting_ = why;
    Bus_off();
    restart_at_ = Clock::now() + Restart_delay;
}

void Gateway::Start_link()
{
    restart_at_.reset();
    // The interface may have been unplugged and come back, under another
    // tty: list the interfaces again before each restart.
    if (std::string why; List(why) >= 0) {
        Wait_for_interface(why);
        return;
    }
    said_waiting_.clear();
    link_ = Link_phase::starting;
    connect_by_ = Clock::now() + Connect_timeout;
    echo_.Clear();
    dll_.Start_Commdev(o_.device);
    // The start's own failures are reported before it returns.
    Handle_events();
}

void Gateway::Handle_events()
{
    for (const Link_event& e : Take_events()) {
        if (done_) return;
        if (!e.is_frame) {
            On_code(e.code);
            continue;
        }
        // A frame from the interface may mean room in RAVDLL's queue.
        retry_at_ = Clock::now();
        if (echo_.Is_return(e.frame, Clock::now())) continue;
        if (!Filters_pass(o_.filters, e.frame.identifier)) {
            ++stats_.filtered;
            continue;
        }
        Write(To_socketcan(e.frame));
        ++stats_.to_interface;
    }
}

void Gateway::On_code(int32_t code)
{
    if (code == RAVDLL_CONNECTED) {
        if (link_ == Link_phase::starting) On_connected();
        return;
    }
    // A link that keeps failing to come back says so once.
    if (code != last_code_) Say(bus_ + ": code " + std::to_string(code) + ": " + Ravdll_code_text(code));
    last_code_ = code;
    switch (code) {
    case RAVDLL_NO_ANSWER: Link_lost(Exit_link, "link lost: the interface stopped answering"); break;
    case RAVDLL_WRONG_FIRMWARE: Link_lost(Exit_firmware, "wrong firmware on the interface"); break;
    case RAVDLL_OPEN_FAILED:
    case RAVDLL_NOT_CONSTRUCTED:
    case RAVDLL_ALREADY_RUNNING:
        if (link_ == Link_phase::starting)
            Link_lost(ever_connected_ ? Exit_link : Exit_setup, "the link cannot start");
        break;
    default: break;
    }
}

void Gateway::On_connected()
{
    if (Apply_line_settings(dll_, o_)) {
        dll_.Stop_Commdev();
        link_ = Link_phase::down;
        Say("the interface's queue refused the line settings");
        Finish(Exit_link);
        return;
    }
    link_ = Link_phase::connected;
    last_code_ = RAVDLL_CONNECTED;
    said_restarting_ = false;
    if (bus_off_) {
        bus_off_ = false;
        Write_error(Link_back_frame());
    }
    if (ever_connected_)
        Say(bus_ + " is back: joined to " + o_.interface + " again");
    else
        Say(bus_ + " joined to " + o_.interface);
    ever_connected_ = true;
    retry_at_ = Clock::now();
}

void Gateway::Link_lost(int exit_code, const char* why)
{
    if (link_ == Link_phase::connected) ++stats_.link_losses;
    link_ = Link_phase::down;
    // Programs on the interface learn that the bus is gone, as from a
    // controller gone bus-off: whether it was up or never came up.
    Bus_off();
    // --keep-going tries again whatever the interface did, the server's rule
    // too: even a wrong firmware answer may be a corrupted one.
    if (!o_.keep_going) {
        Say(bus_ + ": " + why);
        Finish(exit_code);
        return;
    }
    if (!said_restarting_) Say(bus_ + ": " + why + "; restarting the link");
    said_restarting_ = true;
    restart_at_ = Clock::now() + Restart_delay;
}

void Gateway::Bus_off()
{
    if (bus_off_) return;
    bus_off_ = true;
    Write_error(Link_lost_frame());
}

void Gateway::Write_error(const Socketcan_frame& f)
{
    errors_waiting_.push_back(f);
    if (errors_waiting_.size() == 1) Retry_errors(Clock::now());
}

void Gateway::Retry_errors(Clock::time_point now)
{
    while (!errors_waiting_.empty()) {
        if (send(io_.can_fd, &errors_waiting_.front(), sizeof(Socketcan_frame), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            ssize_t(sizeof(Socketcan_frame))) {
            errors_waiting_.pop_front();
            ++stats_.error_frames;
            continue;
        }
        if (errno == EINTR) continue;
        // A full queue (ENOBUFS, EAGAIN) or IF down: it goes once IF takes it.
        if (stats_.error_retries++ == 0)
            Say(o_.interface + " did not take an error frame: " + std::strerror(errno) + "; trying again until it does");
        error_retry_at_ = now + Error_retry;
        return;
    }
}

void Gateway::Finish(int exit_code)
{
    done_ = true;
    exit_code_ = exit_code;
}

// Queues one frame from the SocketCAN interface; false when the queue is full
// and the frame waits.
bool Gateway::Offer(const Can_frame& f)
{
    if (dll_.Send_CAN(f.identifier, f.data, f.length)) {
        ++stats_.from_interface;
        echo_.Sent(f, Clock::now());
        return true;
    }
    if (!held_) ++stats_.waits;
    held_ = f;
    retry_at_ = Clock::now() + Retry_delay;
    return false;
}

void Gateway::Read_socket()
{
    alignas(Socketcan_frame) unsigned char buffer[128];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
    for (int i = 0; i < Read_batch && !held_ && link_ == Link_phase::connected; ++i) {
        iovec v {buffer, sizeof buffer};
        msghdr m {};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(io_.can_fd, &m, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            if (errno == ENETDOWN) {
                if (!said_down_) Say(o_.interface + " is down: frames wait until it is up");
                said_down_ = true;
                return;
            }
            Say(o_.interface + " is gone: " + std::strerror(errno));
            Finish(Exit_setup);
            return;
        }
        said_down_ = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t dropped;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                stats_.kernel_dropped = dropped;
            }
        }
        const Read_message r = (m.msg_flags & MSG_TRUNC) ? Read_message {Read_kind::fd_refused, {}}
                                                         : From_socketcan(buffer, size_t(n));
        switch (r.kind) {
        case Read_kind::frame: Offer(r.frame); break;
        case Read_kind::fd_refused:
            if (stats_.fd_refused++ == 0)
                Say(o_.interface + ": a CAN FD frame was refused: the interface carries classic CAN only");
            break;
        case Read_kind::error_frame:
        case Read_kind::malformed: ++stats_.not_frames; break;
        }
    }
}

void Gateway::Write(const Socketcan_frame& f)
{
    const auto give_up = Clock::now() + Write_patience;
    for (;;) {
        if (send(io_.can_fd, &f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof f)) return;
        const int e = errno;
        if (e == EINTR) continue;
        // A real controller's queue may be full for a moment; a vcan never is.
        if ((e == EAGAIN || e == ENOBUFS) && Clock::now() < give_up) {
            pollfd p {io_.can_fd, POLLOUT, 0};
            poll(&p, 1,
                int(std::chrono::ceil<std::chrono::milliseconds>(device_access::Timer_rounded(1ms)).count()));
            continue;
        }
        if (stats_.write_failed++ == 0)
            Say(o_.interface + " did not take a frame: " + std::strerror(e) + " (counted from now on)");
        return;
    }
}

void Gateway::Control()
{
    char bytes[64];
    const ssize_t n = read(io_.control_fd, bytes, sizeof bytes);
    if (n == 0) Finish(Exit_ok); // nobody can steer it any more
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == Gateway_stop) Finish(Exit_ok);
        if (bytes[i] == Gateway_report) Report();
    }
}

void Gateway::Report() { Say(Stats_text(Stats(), o_.device, o_.interface)); }

int Gateway::Poll_timeout(Clock::time_point now) const
{
    std::optional<Clock::time_point> until;
    auto sooner = [&](Clock::time_point t) {
        if (!until || t < *until) until = t;
    };
    if (held_ && link_ == Link_phase::connected) sooner(retry_at_);
    if (link_ == Link_phase::starting) sooner(connect_by_);
    if (restart_at_) sooner(*restart_at_);
    if (!errors_waiting_.empty()) sooner(error_retry_at_);
    if (!until) return -1;
    if (*until <= now) return 0;
    // Rounded up, as the system's timer keeps it: a wake just before the time would only poll again.
    return int(std::chrono::ceil<std::chrono::milliseconds>(device_access::Timer_rounded(*until - now)).count());
}

int Gateway::Run()
{
    Register();
    std::string why;
    if (const int rc = List(why); rc >= 0) {
        // No driver is for good; an interface may still come.
        if (!o_.keep_going || why.find("driver") != std::string::npos) {
            Say(why);
            Bus_off();
            Finish(rc);
        } else {
            Wait_for_interface(why);
        }
    } else {
        Start_link();
    }
    while (!done_) {
        const bool reading = link_ == Link_phase::connected && !held_;
        pollfd fds[3] = {
            {io_.control_fd, POLLIN, 0},
            {Wake_fd(), POLLIN, 0},
            // Not looked at while waiting: an error pending on it would wake the loop at once.
            {reading ? io_.can_fd : -1, POLLIN, 0},
        };
        if (poll(fds, 3, Poll_timeout(Clock::now())) < 0 && errno != EINTR) {
            Say(std::string("poll failed: ") + std::strerror(errno));
            Finish(Exit_setup);
            break;
        }
        if (fds[0].revents) Control();
        if (done_) break;
        Handle_events();
        const auto now = Clock::now();
        if (link_ == Link_phase::starting && now >= connect_by_) {
            if (!said_restarting_)
                Say(bus_ + ": no answer from the interface within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Connect_timeout).count()) +
                " s");
            dll_.Stop_Commdev();
            Link_lost(Exit_link, "the link did not start");
        }
        if (restart_at_ && now >= *restart_at_ && !done_) Start_link();
        if (!errors_waiting_.empty() && now >= error_retry_at_) Retry_errors(now);
        if (held_ && link_ == Link_phase::connected && now >= retry_at_) {
            const Can_frame f = *held_;
            held_.reset();
            Offer(f);
        }
        if (reading && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) Read_socket();
    }
    if (link_ != Link_phase::down) dll_.Stop_Commdev();
    // The error frame that tells the programs on IF of the end goes out, if IF takes it at all.
    const auto give_up = Clock::now() + End_patience;
    while (!errors_waiting_.empty() && Clock::now() < give_up) {
        Retry_errors(Clock::now());
        if (errors_waiting_.empty()) break;
        pollfd p {io_.control_fd, POLLIN, 0};
        if (poll(&p, 1, Poll_timeout(Clock::now())) > 0) break; // asked to stop at once
    }
    Report();
    return exit_code_;
}

// The signals' side of the control descriptor.
int Signal_pipe[2] = {-1, -1};

void On_signal(int number)
{
    const char byte = number == SIGUSR1 ? Gateway_report : Gateway_stop;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(Signal_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int Gateway_run(
    const Gateway_options& options, const Ravdll_exports& dll, const Gateway_io& io, Gateway_stats* stats)
{
    Gateway g(options, dll, io);
    const int rc = g.Run();
    if (stats) *stats = g.Stats();
    return rc;
}

int Gateway_platform_main(const Gateway_options& o)
{
    std::string problem;
    const int can_fd = Open_socketcan(o, problem, stderr);
    if (can_fd < 0) {
        std::fprintf(stderr, "ravik-can gateway: %s\n", problem.c_str());
        return Exit_setup;
    }
    Ravdll_exports dll {};
    if (!Load_link_library(o, dll, problem)) {
        std::fprintf(stderr, "ravik-can gateway: %s\n", problem.c_str());
        return Exit_setup;
    }
    Gateway_options chosen = o;
    if (!Choose_link_device(dll, chosen, problem)) {
        std::fprintf(stderr, "ravik-can gateway: %s\n", problem.c_str());
        close(can_fd);
        return Exit_setup;
    }
    if (pipe2(Signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::fprintf(stderr, "ravik-can gateway: %s\n", std::strerror(errno));
        return Exit_setup;
    }
    struct sigaction a { };
    a.sa_handler = On_signal;
    a.sa_flags = SA_RESTART; // the library's thread may take the signal
    sigemptyset(&a.sa_mask);
    // A closed terminal and Ctrl-\ end it as Ctrl-C does, through the stop path.
    for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1}) sigaction(s, &a, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int rc = Gateway_run(chosen, dll, Gateway_io {can_fd, Signal_pipe[0], stderr}, nullptr);
    close(can_fd);
    return rc;
}

} // namespace ravik::gateway
