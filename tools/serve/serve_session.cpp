/*
 * Serves one TCP client of a CAN server that speaks the socketcand text protocol. Bytes read from
 * the socket become commands, which switch the session's mode, queue frames for the bus or set up
 * cyclic sends, watches and statistics. Bus traffic comes in through Deliver_frame, is filtered by
 * mode and leaves through one output buffer that Write drains. Frames for the bus are pulled by
 * the host: it is told through Sends_waiting, and Next_send and then Sent take one frame off the
 * queues. The asynchronous handlers hold a shared pointer to the session, so it must be owned by
 * one before Start.
 */
#include "serve_session.h"

#include <algorithm>
#include <cstdio>

using namespace ravik::tools;

namespace ravik::serve {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// python-can reads the reply to rawmode with one recv and compares it whole:
// frames wait this long behind the reply so that they do not share its read.
constexpr auto Raw_grace = 50ms;
// The time a client has to open the bus before it is disconnected.
constexpr auto Handshake_timeout = 5s;
// Counts consecutive refusals: the tenth disconnects the client, and an accepted command sets the
// count back to zero.
constexpr int Bad_in_row_limit = 10;
// A client's own sends waiting for room in RAVDLL's queue; past this its
// socket is not read until half are out. Cyclic frames never count here.
constexpr size_t Pending_sends_limit = 64;
constexpr size_t Cyclic_jobs_limit = 64;
constexpr size_t Watches_limit = 256;
// Besides limiting the load, this keeps the interval above zero, which the rate sums in Add_cyclic
// divide by.
constexpr uint64_t Min_interval_us = 1000;
constexpr uint64_t Min_statistics_us = 100000;

// Indexed by int(mode_), so the order must stay that of the Mode enumerators.
constexpr const char* Mode_names[] = {"before open", "BCM mode", "raw mode", "control mode"};

// Jobs and watches are keyed without the remote flag, so a data frame and a remote frame with the
// same identifier share one entry.
uint32_t Key(const Can_frame& f) { return f.identifier & ~RAVDLL_ID_REMOTE; }

} // namespace

// The timers run on the socket's executor and nothing here locks, so the handlers and the host's
// calls must not run at the same time.
Client_session::Client_session(asio::ip::tcp::socket socket, uint64_t id, std::string peer,
    std::string peer_address, const Serve_options& options, Session_host& host, Serve_counters& counters)
    : socket_(std::move(socket)), peer_(std::move(peer)), peer_address_(std::move(peer_address)), id_(id),
      o_(options), host_(host), counters_(counters), timer_(socket_.get_executor()),
      stats_timer_(socket_.get_executor()), reader_(options.max_line)
{
}

void Client_session::Start()
{
    Reply("< hi >");
    timer_.expires_after(Handshake_timeout);
    // The mode is tested as well as the error, because a timer that has already expired can still
    // report success after a cancel.
    timer_.async_wait([this, self = shared_from_this()](const asio::error_code& e) {
        if (!e && mode_ == Mode::greeting) Drop("opened no bus in time", nullptr, true);
    });
    Read();
}

// The caller passes the frame both decoded, for filtering, and as ready text, which goes out
// unchanged.
void Client_session::Deliver_frame(const Can_frame& frame, int64_t, const std::string& message)
{
    if (!Active()) return;
    if ((frame.identifier & RAVDLL_ID_REMOTE) && !o_.remote_frames && (mode_ == Mode::raw || mode_ == Mode::bcm)) {
        // Logged once per session; later remote frames are dropped silently.
        if (!said_remote_)
            std::fprintf(stderr,
                "ravik-can: %s: remote frames are not passed on to it (socketcand passes none, python-can cannot "
                "read them; --remote-frames passes them as < rtr >)\n",
                peer_.c_str());
        said_remote_ = true;
        return;
    }
    // During the grace period frames collect in held_ up to max_output; one that does not fit is
    // lost, but the client stays connected.
    if (mode_ == Mode::raw) {
        if (raw_live_)
            Deliver(message);
        else if (held_.size() + message.size() <= o_.max_output)
            held_ += message;
    } else if (mode_ == Mode::bcm && !watches_.empty()) {
        // In BCM mode a frame goes out only if its identifier has a watch.
        const auto w = watches_.find(Key(frame));
        if (w != watches_.end()) Watch_frame(w->first, *w->second, frame, message);
    }
}

// Error messages need no watch in BCM mode, and in raw mode they queue behind the held frames so
// that the order is kept.
void Client_session::Deliver_error(const std::string& message)
{
    if (!Active()) return;
    if (mode_ == Mode::raw && !raw_live_)
        held_ += message;
    else if (mode_ == Mode::raw || mode_ == Mode::bcm)
        Deliver(message);
}

bool Client_session::Has_send() const { return !sends_.empty() || !due_.empty(); }

// Call only when Has_send is true. The choice is kept in next_is_cyclic_ so that Sent pops the
// same queue. With A and B in sends_, X in due_ and cyclic_next_ false, the order is A, X, B.
const Can_frame& Client_session::Next_send()
{
    // Its own sends and its cyclic frames take turns: neither holds up the other.
    next_is_cyclic_ = !due_.empty() && (sends_.empty() || cyclic_next_);
    return next_is_cyclic_ ? jobs_.at(due_.front())->frame : sends_.front();
}

void Client_session::Sent()
{
    if (next_is_cyclic_) {
        // With the flag cleared the job's timer may queue it again. While it is set further ticks
        // are skipped, so a slow bus holds at most one frame per job.
        jobs_.at(due_.front())->due = false;
        due_.pop_front();
        cyclic_next_ = false;
    } else {
        sends_.pop_front();
        cyclic_next_ = true;
    }
    if (read_paused_ && sends_.size() <= Pending_sends_limit / 2) {
        // Cleared before Read, which returns at once while it is set. No read is outstanding
        // during a pause, so without this call the session would stay deaf.
        read_paused_ = false;
        Read();
    }
}

// Cyclic jobs lose only the frame that is waiting; their timers run on and queue them again at a
// later tick.
void Client_session::Drop_sends()
{
    sends_.clear();
    for (uint32_t key : due_) jobs_.at(key)->due = false;
    due_.clear();
    if (read_paused_) {
        read_paused_ = false;
        Read();
    }
}

void Client_session::Read()
{
    // One read is outstanding at a time, since input_ is reused and the handler starts the next
    // read itself.
    if (!Active() || read_paused_) return;
    socket_.async_read_some(
        asio::buffer(input_), [this, self = shared_from_this()](const asio::error_code& ec, size_t n) {
            if (!Active()) return;
            if (ec == asio::error::eof) {
                // Half-closed, or gone: what it left half-written goes, its replies still go out.
                Close_after_flush();
                return;
            }
            if (ec) {
                Close();
                return;
            }
            Handle_input(std::string_view(input_.data(), n));
            // A command just handled may have ended the session.
            if (!Active()) return;
            // Tested after the whole read is handled, so one read with many send commands can take
            // the queue past the limit.
            if (sends_.size() >= Pending_sends_limit)
                read_paused_ = true; // the sender waits in TCP until RAVDLL takes its frames
            else
                Read();
        });
}

// One read can hold several commands, so the loop runs until the reader has no more, or until a
// command ends the session. For a bad message, text holds the reason instead of the command.
void Client_session::Handle_input(std::string_view data)
{
    std::string text;
    while (Active()) {
        const Message_reader::Result r = reader_.Next(data, text);
        if (r == Message_reader::Result::none) return;
        if (r == Message_reader::Result::bad)
            Bad_command(text);
        else
            Handle_command(Parse_command(text));
    }
}

void Client_session::Bad_command(const std::string& why)
{
    // The reply is queued before the drop, and the drop flushes, so the client still gets the last
    // error.
    Reply(Error_message(why));
    if (++bad_in_row_ >= Bad_in_row_limit) Drop("kept sending bad commands", &counters_.dropped_bad, true);
}

// Cyclic jobs and watches survive a mode change; statistics and frames still held for raw mode do
// not.
void Client_session::Enter(Mode mode)
{
    // The reply in the old mode's form: python-can compares it whole.
    Reply("< ok >");
    mode_ = mode;
    raw_live_ = false;
    held_.clear();
    // timer_ serves the handshake, the raw grace period and the closing deadline in turn, so the
    // earlier wait has to end here.
    timer_.cancel();
    stats_timer_.cancel();
    stats_interval_ = {};
    if (mode != Mode::raw) return;
    timer_.expires_after(Raw_grace);
    timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !Active() || mode_ != Mode::raw) return;
        raw_live_ = true;
        std::string held;
        held.swap(held_);
        Deliver(held);
    });
}

void Client_session::Handle_command(const Command& cmd)
{
    if (cmd.kind == Command_kind::malformed) {
        Bad_command(cmd.problem);
        return;
    }
    // Handled before the mode is looked at, so echo works even before a bus is open.
    if (cmd.kind == Command_kind::echo) {
        bad_in_row_ = 0;
        Reply("< echo >");
        return;
    }
    if (cmd.kind == Command_kind::unsupported) {
        Bad_command(cmd.problem);
        return;
    }
    if (mode_ == Mode::greeting) {
        const std::string& bus = host_.Bus_name();
        if (cmd.kind != Command_kind::open) {
            Bad_command("open a bus first");
        } else if (cmd.bus != bus) {
            Bad_command("no bus " + cmd.bus + " here; this server has " + bus);
        } else {
            bad_in_row_ = 0;
            timer_.cancel();
            Enter(Mode::bcm);
        }
        return;
    }
    switch (cmd.kind) {
    case Command_kind::open: Bad_command("a bus is open already"); return;
    case Command_kind::rawmode:
        // Entering again would restart the grace period and hold back a stream that is already
        // running.
        if (mode_ == Mode::raw)
            Reply("< ok >");
        else
            Enter(Mode::raw);
        break;
    case Command_kind::bcmmode: Enter(Mode::bcm); break;
    case Command_kind::controlmode: Enter(Mode::control); break;
    case Command_kind::send:
        // socketcand serves it in raw and BCM mode.
        if (mode_ == Mode::control) {
            Bad_command(cmd.name + " is not served in control mode");
            return;
        }
        Queue_send(cmd.frame);
        break;
    case Command_kind::statistics:
        if (mode_ != Mode::control) {
            Bad_command("statistics is not served in " + std::string(Mode_names[int(mode_)]) +
                ": it is a control-mode command");
            return;
        }
        // Zero passes because it switches the statistics off; 50000 us, for example, is refused.
        if (cmd.interval_us != 0 && cmd.interval_us < Min_statistics_us) {
            Reply(Error_message("the statistics interval must be 0 or at least 100 ms"));
            break;
        }
        stats_interval_ = std::chrono::microseconds(cmd.interval_us);
        stats_timer_.cancel();
        if (cmd.interval_us) Arm_statistics();
        break;
    default:
        if (!Handle_bcm(cmd)) return;
        break;
    }
    // Also reached after an error reply about a value, such as a statistics interval that is too
    // short: only commands that are malformed, unsupported or out of place count towards the
    // limit.
    bad_in_row_ = 0;
}

// The BCM commands; python-can's raw-mode clients use add, update and delete too.
// False when the command was refused as misplaced.
bool Client_session::Handle_bcm(const Command& cmd)
{
    const bool cyclic =
        cmd.kind == Command_kind::add || cmd.kind == Command_kind::update || cmd.kind == Command_kind::remove;
    if (mode_ == Mode::control || (mode_ == Mode::raw && !cyclic)) {
        // Must follow the order of Command_kind from add onwards, as the index is the distance
        // from add: filter gives 5.
        static constexpr const char* Names[] = {
            "add", "update", "delete", "subscribe", "unsubscribe", "filter", "muxfilter"};
        const int index = int(cmd.kind) - int(Command_kind::add);
        const char* name = index >= 0 && index < 7 ? Names[index] : "this command";
        Bad_command(
            std::string(name) + " is not served in " + Mode_names[int(mode_)] + ": it is a BCM-mode command");
        return false;
    }
    switch (cmd.kind) {
    case Command_kind::add: Add_cyclic(cmd); break;
    // Only the frame changes; interval, rate and timer stay. A job already waiting in due_ goes
    // out with the new contents, as Next_send looks the frame up when it is taken.
    case Command_kind::update: {
        const auto job = jobs_.find(Key(cmd.frame));
        if (job == jobs_.end())
            Reply(Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        else
            job->second->frame = cmd.frame;
        break;
    }
    case Command_kind::remove:
        if (jobs_.count(Key(cmd.frame)) == 0)
            Reply(Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        else
            Remove_cyclic(Key(cmd.frame));
        break;
    case Command_kind::subscribe:
    case Command_kind::filter:
    case Command_kind::muxfilter: Add_watch(cmd); break;
    case Command_kind::unsubscribe:
        if (watches_.erase(Key(cmd.frame)) == 0)
            Reply(Error_message("no subscription for " + Identifier_text(cmd.frame.identifier)));
        break;
    default: Reply(Error_message(cmd.problem)); break;
    }
    return true;
}

void Client_session::Queue_send(const Can_frame& f)
{
    // A link being restarted takes nothing: a controller off the bus loses what it is given.
    if (host_.Link_down()) return;
    sends_.push_back(f);
    host_.Sends_waiting(shared_from_this());
}

// Adds a job or replaces the one with the same key. cyclic_rate_ is the sum of the jobs' frames
// per second: a 10 ms job counts 100, and replacing it with a 5 ms one gives 100 - 100 + 200 =
// 200.
void Client_session::Add_cyclic(const Command& cmd)
{
    if (cmd.interval_us < Min_interval_us) {
        Reply(Error_message("the interval must be at least 1 ms"));
        return;
    }
    const uint32_t key = Key(cmd.frame);
    const auto old = jobs_.find(key);
    if (old == jobs_.end() && jobs_.size() >= Cyclic_jobs_limit) {
        Reply(Error_message("too many cyclic sends"));
        return;
    }
    const double old_rate = old == jobs_.end() ? 0.0 : 1e6 / double(old->second->interval.count());
    const double wanted = cyclic_rate_ - old_rate + 1e6 / double(cmd.interval_us);
    // The host is asked only when the rate rises, so a client can slow a job down even on a full
    // link.
    if (wanted > cyclic_rate_ && !host_.Cyclic_room(*this, cyclic_rate_, wanted)) {
        Reply(Error_message("the link cannot carry more cyclic sends: its share for each client is taken"));
        return;
    }
    // A replaced job keeps its slot and its due flag, so its key cannot get into due_ twice.
    auto& slot = jobs_[key];
    if (!slot) slot = std::make_unique<Cyclic>(socket_.get_executor());
    cyclic_rate_ = wanted;
    slot->frame = cmd.frame;
    slot->interval = std::chrono::microseconds(cmd.interval_us);
    // Lets a handler from before a replacement, or from a deleted job with the same key, see that
    // it is out of date.
    slot->generation = ++generations_;
    slot->timer.expires_after(0s); // the first one at once
    Arm_cyclic(key, *slot);
}

void Client_session::Remove_cyclic(uint32_t key)
{
    const auto job = jobs_.find(key);
    if (job == jobs_.end()) return;
    cyclic_rate_ = std::max(0.0, cyclic_rate_ - 1e6 / double(job->second->interval.count()));
    // With the last job gone the sum is set to exactly zero, which clears what rounding has left
    // over.
    if (jobs_.size() == 1) cyclic_rate_ = 0;
    // A key left in due_ would make jobs_.at throw in Next_send.
    if (job->second->due) due_.erase(std::find(due_.begin(), due_.end(), key));
    jobs_.erase(job);
}

void Client_session::Arm_cyclic(uint32_t key, Cyclic& job)
{
    // The handler captures the key and generation rather than the job, which may be destroyed
    // before it runs.
    job.timer.async_wait(
        [this, self = shared_from_this(), key, generation = job.generation](const asio::error_code& ec) {
            if (ec || !Active()) return;
            const auto it = jobs_.find(key);
            if (it == jobs_.end() || it->second->generation != generation) return; // replaced or deleted
            Cyclic& j = *it->second;
            if (!j.due && !host_.Link_down()) {
                j.due = true;
                due_.push_back(key);
                host_.Sends_waiting(shared_from_this());
            }
            const auto now = Clock::now();
            // Counted from the planned expiry, so late handlers cause no drift. With 10 ms and an
            // expiry at 100, a handler at 103 sets 110; one at 125 finds 110 past and sets 135, so
            // missed ticks are not made up in a burst.
            auto next = j.timer.expiry() + j.interval;
            if (next < now) next = now + j.interval;
            j.timer.expires_at(next);
            Arm_cyclic(key, j);
        });
}

void Client_session::Add_watch(const Command& cmd)
{
    // Subscribing again replaces the interval and masks and forgets the last content, so the next
    // matching frame counts as new.
    const uint32_t key = Key(cmd.frame);
    auto& slot = watches_[key];
    if (!slot) {
        // The entry is already inserted here, hence the greater-than: the 257th is taken out
        // again, while replacing one of 256 still works.
        if (watches_.size() > Watches_limit) {
            watches_.erase(key);
            Reply(Error_message("too many subscriptions"));
            return;
        }
        slot = std::make_unique<Watch>(socket_.get_executor());
    }
    slot->timer.cancel();
    slot->interval = std::chrono::microseconds(cmd.interval_us);
    slot->masks = cmd.masks;
    slot->last.clear();
    slot->held.clear();
    slot->quiet_until = {};
    slot->generation = ++generations_;
}

// Content is compared first and the interval applied second, so unchanged frames do not use up the
// interval.
void Client_session::Watch_frame(uint32_t key, Watch& w, const Can_frame& frame, const std::string& message)
{
    if (!w.masks.empty()) {
        // One mask: content. More: the first picks the multiplex value, which picks its mask.
        size_t index = 0;
        // Example with the other bytes zero: masks[0] is FF 00, masks[1] is 01 FF and masks[2] is
        // 02 0F. A frame 02 35 matches masks[2], and its masked content is 02 05; a following 02
        // 45 gives the same and is not passed on.
        if (w.masks.size() > 1) {
            const auto& mux = w.masks[0];
            index = 0;
            for (size_t i = 1; i < w.masks.size() && index == 0; ++i) {
                bool same = true;
                for (size_t b = 0; b < 8; ++b)
                    same = same && (frame.data[b] & mux[b]) == (w.masks[i][b] & mux[b]);
                if (same) index = i;
            }
            if (index == 0) return; // no filter for this multiplex value
        }
        std::array<uint8_t, 9> seen {};
        // The length is part of the comparison, so a change of length alone counts as new content.
        seen[0] = uint8_t(frame.length);
        for (size_t b = 0; b < 8; ++b) seen[b + 1] = frame.data[b] & w.masks[index][b];
        // Kept per mask, so alternating multiplex values are each compared with their own last
        // content.
        const auto last = w.last.find(index);
        if (last != w.last.end() && last->second == seen) return; // nothing that counts changed
        w.last[index] = seen;
    }
    const auto now = Clock::now();
    // With a 100 ms interval and frames at 0, 30 and 60 ms, the first goes out at once, the second
    // is overwritten by the third, and that one goes out at 100 ms.
    if (w.interval.count() == 0 || now >= w.quiet_until) {
        w.quiet_until = now + w.interval;
        Deliver(message);
        return;
    }
    // Throttled: the newest frame goes out when the interval is over.
    const bool armed = !w.held.empty();
    w.held = message;
    if (armed) return;
    w.timer.expires_at(w.quiet_until);
    w.timer.async_wait(
        [this, self = shared_from_this(), key, generation = w.generation](const asio::error_code& ec) {
            if (ec || !Active() || mode_ != Mode::bcm) return;
            const auto it = watches_.find(key);
            if (it == watches_.end() || it->second->generation != generation) return;
            Watch& held = *it->second;
            // The delayed frame opens a new quiet interval, just as one sent directly does.
            held.quiet_until = Clock::now() + held.interval;
            std::string text;
            text.swap(held.held);
            Deliver(text);
        });
}

void Client_session::Arm_statistics()
{
    stats_timer_.expires_after(stats_interval_);
    stats_timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        // An interval of zero ends the chain here even if this expiry was already on its way when
        // statistics were switched off.
        if (ec || !Active() || mode_ != Mode::control || stats_interval_.count() == 0) return;
        const Bus_figures f = host_.Figures();
        Reply("< stat " + std::to_string(f.rx_bytes) + " " + std::to_string(f.rx_frames) + " " +
            std::to_string(f.tx_bytes) + " " + std::to_string(f.tx_frames) + " >");
        Arm_statistics();
    });
}

// Tests closed_ rather than Active, unlike Deliver, so it does not turn replies away merely
// because the session is closing.
void Client_session::Reply(const std::string& message)
{
    if (closed_) return;
    // Counts the text being written as well as the text waiting. Past the limit the session closes
    // without a flush, since the client is not reading.
    if (out_.size() + out_writing_.size() + message.size() > o_.max_output) {
        Drop("reads too slowly", &counters_.dropped_slow, false);
        return;
    }
    // In raw mode replies travel between frames: the same separator.
    if (mode_ == Mode::raw && message.front() != ' ') out_ += ' ';
    out_ += message;
    Write();
}

void Client_session::Deliver(const std::string& message)
{
    if (!Active() || message.empty()) return;
    if (out_.size() + out_writing_.size() + message.size() > o_.max_output) {
        Drop("reads too slowly", &counters_.dropped_slow, false);
        return;
    }
    out_ += message;
    Write();
}

void Client_session::Write()
{
    if (writing_ || out_.empty() || closed_) return;
    // The buffer handed to async_write must not change until it completes, so new text gathers in
    // out_ and goes out as one write afterwards.
    out_writing_.swap(out_);
    out_.clear();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_writing_),
        [this, self = shared_from_this()](const asio::error_code& ec, size_t) {
            writing_ = false;
            out_writing_.clear();
            if (closed_) return;
            if (ec || (closing_ && out_.empty())) {
                Close();
                return;
            }
            Write();
        });
}

// counter may be null, as for the handshake timeout, which is logged but not counted.
void Client_session::Drop(const char* why, unsigned long* counter, bool flush)
{
    if (!Active()) return;
    if (counter) ++*counter;
    std::fprintf(stderr, "ravik-can: %s disconnected: %s\n", peer_.c_str(), why);
    if (flush)
        Close_after_flush();
    else
        Close();
}

void Client_session::Close_after_flush(bool reset, std::chrono::milliseconds within)
{
    if (closed_) return;
    // A later call can still ask for a reset, but it does not extend the deadline set by the
    // first.
    reset_ = reset_ || reset;
    if (closing_) return;
    closing_ = true;
    // Its jobs end now, not when its output is out.
    jobs_.clear();
    due_.clear();
    sends_.clear();
    watches_.clear();
    cyclic_rate_ = 0;
    stats_timer_.cancel();
    if (!writing_ && out_.empty()) {
        Close();
        return;
    }
    // Limits the wait for a client that does not read its remaining output. It also replaces a raw
    // grace wait still pending on timer_.
    timer_.expires_after(within);
    timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) Close();
    });
}

void Client_session::Close()
{
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    // Lingering for zero seconds makes the close send a TCP reset and discard unsent data, instead
    // of ending the connection in the normal way.
    if (reset_)
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    else
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    stats_timer_.cancel();
    jobs_.clear();
    due_.clear();
    sends_.clear();
    watches_.clear();
    cyclic_rate_ = 0;
    held_.clear();
    // Comes last, so the host sees a session whose socket is closed and whose queues are empty.
    host_.Leave(shared_from_this());
}

} // namespace ravik::serve
