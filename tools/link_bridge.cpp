#include "link_bridge.h"

#include "timed_wait.h"

namespace ravik::tools {

Link_bridge& Link_bridge::Shared()
{
    static Link_bridge* const bridge = new Link_bridge;
    return *bridge;
}

void RAVDLL_CALL Link_bridge::On_receive(
    uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    Link_event e {};
    e.is_frame = true;
    e.device_ms = timestamp;
    e.frame = Received_frame(identifier, data, length);
    e.time_us = Now_us();
    Shared().Push(e);
}

namespace {

Link_event From_link(const Ravdll_frame& f)
{
    Link_event e {};
    e.frame = Received_frame(f.identifier, f.length > 0 ? f.data : nullptr, f.length);
    e.time_us = f.host_time_us;
    e.device_ms = f.timestamp;
    e.sequence = f.sequence;
    return e;
}

void RAVDLL_CALL On_link_received(void* context, const Ravdll_frame* f)
{
    Link_event e = From_link(*f);
    e.is_frame = true;
    e.own = (f->flags & RAVDLL_FRAME_OWN) != 0;
    static_cast<Link_bridge*>(context)->Push_event(e);
}

void RAVDLL_CALL On_link_confirmed(void* context, const Ravdll_frame* f)
{
    Link_event e = From_link(*f);
    e.confirmed = true;
    static_cast<Link_bridge*>(context)->Push_event(e);
}

void RAVDLL_CALL On_link_event(void* context, int32_t code)
{
    Link_event e {};
    e.code = code;
    e.time_us = Now_us();
    static_cast<Link_bridge*>(context)->Push_event(e);
}

} // namespace

const Ravdll_callbacks Link_bridge::Link_callbacks = {On_link_received, On_link_confirmed, On_link_event};

void Link_bridge::Push_event(const Link_event& event) { Push(event); }

void RAVDLL_CALL Link_bridge::On_error(int32_t code)
{
    Link_bridge& bridge = Shared();
    if (bridge.pass_over_refusals_.load() && (code == RAVDLL_QUEUE_FULL || code == RAVDLL_TOO_LONG)) return;
    Link_event e {};
    e.code = code;
    e.time_us = Now_us();
    bridge.Push(e);
}

void Link_bridge::Pass_over_refusals(bool pass_over) { pass_over_refusals_.store(pass_over); }

void Link_bridge::Set_wake(std::function<void()> wake)
{
    std::lock_guard hold(lock_);
    wake_ = std::move(wake);
}

void Link_bridge::Push(const Link_event& event)
{
    {
        std::lock_guard hold(lock_);
        const bool first = events_.empty();
        events_.push_back(event);
        if (first && wake_) wake_();
    }
    changed_.notify_all();
}

std::deque<Link_event> Link_bridge::Take_all()
{
    std::deque<Link_event> taken;
    std::lock_guard hold(lock_);
    taken.swap(events_);
    return taken;
}

std::optional<Link_event> Link_bridge::Take_code()
{
    std::lock_guard hold(lock_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (!it->is_frame) {
            const Link_event e = *it;
            events_.erase(it);
            return e;
        }
    }
    return std::nullopt;
}

std::optional<Link_event> Link_bridge::Next(
    std::optional<Clock::time_point> deadline, const std::atomic<bool>& stop)
{
    std::optional<Clock::time_point> until;
    if (deadline) until = Clock::now() + device_access::Timer_rounded(*deadline - Clock::now());
    std::unique_lock hold(lock_);
    for (;;) {
        // The stop first: under steady traffic the queue may never run empty.
        if (stop.load()) return std::nullopt;
        if (!events_.empty()) {
            const Link_event e = events_.front();
            events_.pop_front();
            return e;
        }
        if (!until) {
            changed_.wait(hold);
            continue;
        }
        if (Clock::now() >= *until) return std::nullopt;
        changed_.wait_until(hold, *until);
    }
}

void Link_bridge::Interrupt()
{
    // Under the lock: a wait that looked at the flag before it was set is waiting by now.
    { std::lock_guard hold(lock_); }
    changed_.notify_all();
}

void Link_bridge::Clear()
{
    std::lock_guard hold(lock_);
    events_.clear();
}

} // namespace ravik::tools
