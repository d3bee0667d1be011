#include "serve_session.h"

#include <cstdio>

using namespace ravik::tools;

namespace ravik::serve {

namespace {

using namespace std::chrono_literals;

// python-can reads the reply to rawmode with one recv and compares it whole:
// frames wait this long behind the reply so that they do not share its read.
constexpr auto Raw_grace = 50ms;
constexpr auto Handshake_timeout = 30s;
constexpr auto Close_flush = 1s;
constexpr int Bad_in_row_limit = 10;
// A client's sends waiting for room in RAVDLL's queue; past this its socket is not read.
constexpr size_t Pending_sends_limit = 64;
constexpr size_t Cyclic_jobs_limit = 64;
constexpr uint64_t Min_interval_us = 1000;

} // namespace

Client_session::Client_session(asio::ip::tcp::socket socket, std::string peer, const Serve_options& options,
    Session_host& host, Serve_counters& counters)
    : socket_(std::move(socket)), peer_(std::move(peer)), o_(options), host_(host), counters_(counters),
      timer_(socket_.get_executor()), reader_(options.max_line)
{
}

void Client_session::Start()
{
    Reply("< hi >");
    timer_.expires_after(Handshake_timeout);
    timer_.async_wait([this, self = shared_from_this()](const asio::error_code& e) {
        if (!e && mode_ == Mode::greeting) Drop("opened no bus in time", nullptr);
    });
    Read();
}

void Client_session::Deliver_frame(const std::string& message)
{
    if (closed_ || closing_ || mode_ != Mode::raw) return;
    if (raw_live_)
        Deliver(message);
    else if (held_.size() + message.size() <= o_.max_output)
        held_ += message;
}

void Client_session::Sent()
{
    const Pending_send s = sends_.front();
    sends_.pop_front();
    if (s.cyclic) {
        const auto job = jobs_.find(s.key);
        if (job != jobs_.end()) job->second->queued = false;
    }
    if (read_paused_ && sends_.size() <= Pending_sends_limit / 2) {
        read_paused_ = false;
        Read();
    }
}

void Client_session::Read()
{
    if (closed_ || closing_ || read_paused_) return;
    socket_.async_read_some(
        asio::buffer(input_), [this, self = shared_from_this()](const asio::error_code& ec, size_t n) {
            if (closed_ || closing_) return;
            if (ec) {
                Close(); // gone, or reset: what it left half-written goes with it
                return;
            }
            Handle_input(std::string_view(input_.data(), n));
            if (closed_ || closing_) return;
            if (sends_.size() >= Pending_sends_limit)
                read_paused_ = true; // the sender waits in TCP until RAVDLL takes its frames
            else
                Read();
        });
}

void Client_session::Handle_input(std::string_view data)
{
    std::string text;
    while (!closed_ && !closing_) {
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
    Reply(Error_message(why));
    if (++bad_in_row_ >= Bad_in_row_limit) Drop("kept sending bad commands", &counters_.dropped_bad);
}

void Client_session::Handle_command(const Command& cmd)
{
    if (cmd.kind == Command_kind::malformed) {
        Bad_command(cmd.problem);
        return;
    }
    if (cmd.kind == Command_kind::echo) {
        bad_in_row_ = 0;
        Reply("< echo >");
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
            mode_ = Mode::bcm;
            timer_.cancel();
            Reply("< ok >");
        }
        return;
    }
    bad_in_row_ = 0;
    switch (cmd.kind) {
    case Command_kind::open: Reply(Error_message("a bus is open already")); break;
    case Command_kind::rawmode:
        Reply("< ok >");
        if (mode_ != Mode::raw) {
            mode_ = Mode::raw;
            raw_live_ = false;
            held_.clear();
            timer_.expires_after(Raw_grace);
            timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
                if (ec || closed_ || mode_ != Mode::raw) return;
                raw_live_ = true;
                std::string held;
                held.swap(held_);
                Deliver(held);
            });
        }
        break;
    case Command_kind::bcmmode:
        mode_ = Mode::bcm;
        raw_live_ = false;
        held_.clear();
        timer_.cancel();
        Reply("< ok >");
        break;
    case Command_kind::send: Queue_send(cmd.frame, false, 0); break;
    case Command_kind::add: Add_cyclic(cmd); break;
    case Command_kind::update: {
        const auto job = jobs_.find(cmd.frame.identifier & ~RAVDLL_ID_REMOTE);
        if (job == jobs_.end())
            Reply(Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        else
            job->second->frame = cmd.frame;
        break;
    }
    case Command_kind::remove:
        if (jobs_.erase(cmd.frame.identifier & ~RAVDLL_ID_REMOTE) == 0)
            Reply(Error_message("no cyclic send for " + Identifier_text(cmd.frame.identifier)));
        break;
    default: Reply(Error_message(cmd.problem)); break;
    }
}

void Client_session::Queue_send(const Can_frame& f, bool cyclic, uint32_t key)
{
    sends_.push_back({f, cyclic, key});
    host_.Sends_waiting(shared_from_this());
}

void Client_session::Add_cyclic(const Command& cmd)
{
    if (cmd.interval_us < Min_interval_us) {
        Reply(Error_message("the interval must be at least 1 ms"));
        return;
    }
    const uint32_t key = cmd.frame.identifier & ~RAVDLL_ID_REMOTE;
    auto& slot = jobs_[key];
    if (!slot) {
        if (jobs_.size() > Cyclic_jobs_limit) {
            jobs_.erase(key);
            Reply(Error_message("too many cyclic sends"));
            return;
        }
        slot = std::make_unique<Cyclic>(socket_.get_executor());
    }
    slot->frame = cmd.frame;
    slot->interval = std::chrono::microseconds(cmd.interval_us);
    slot->generation = ++generations_;
    slot->timer.expires_after(0s); // the first one at once
    Arm_cyclic(key, *slot);
}

void Client_session::Arm_cyclic(uint32_t key, Cyclic& job)
{
    job.timer.async_wait(
        [this, self = shared_from_this(), key, generation = job.generation](const asio::error_code& ec) {
            if (ec || closed_ || closing_) return;
            const auto it = jobs_.find(key);
            if (it == jobs_.end() || it->second->generation != generation) return; // replaced or deleted
            Cyclic& j = *it->second;
            // A frame still waiting for room is not doubled: the period stretches instead.
            if (!j.queued && sends_.size() < Pending_sends_limit) {
                j.queued = true;
                Queue_send(j.frame, true, key);
            }
            const auto now = std::chrono::steady_clock::now();
            auto next = j.timer.expiry() + j.interval;
            if (next < now) next = now + j.interval;
            j.timer.expires_at(next);
            Arm_cyclic(key, j);
        });
}

void Client_session::Reply(const std::string& message)
{
    if (closed_) return;
    if (out_.size() + out_writing_.size() + message.size() > o_.max_output) {
        Drop("reads too slowly", &counters_.dropped_slow);
        return;
    }
    // In raw mode replies travel between frames: the same separator.
    if (mode_ == Mode::raw) out_ += ' ';
    out_ += message;
    Write();
}

void Client_session::Deliver(const std::string& message)
{
    if (closed_ || closing_ || message.empty()) return;
    if (out_.size() + out_writing_.size() + message.size() > o_.max_output) {
        Drop("reads too slowly", &counters_.dropped_slow);
        return;
    }
    out_ += message;
    Write();
}

void Client_session::Write()
{
    if (writing_ || out_.empty() || closed_) return;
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

void Client_session::Drop(const char* why, unsigned long* counter)
{
    if (closed_) return;
    if (counter) ++*counter;
    std::fprintf(stderr, "ravik-can: %s disconnected: %s\n", peer_.c_str(), why);
    Close();
}

void Client_session::Close_after_flush()
{
    if (closed_ || closing_) return;
    closing_ = true;
    if (!writing_ && out_.empty()) {
        Close();
        return;
    }
    timer_.expires_after(Close_flush);
    timer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) Close();
    });
}

void Client_session::Close()
{
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    jobs_.clear();
    sends_.clear();
    held_.clear();
    host_.Leave(shared_from_this());
}

} // namespace ravik::serve
