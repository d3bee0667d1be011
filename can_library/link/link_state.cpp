#include "link_state.h"

namespace ravik::link {

void Report_error(const Link_state& link, int32_t code)
{
    if (link.host) {
        if (link.host->callbacks.event) link.host->callbacks.event(link.host->context, code);
        return;
    }
    if (const Ravdll_error_callback callback = link.error_callback.load()) callback(code);
}

void Sent_changed(Link_state& link)
{
    { std::lock_guard guard(link.sent_lock); } // a waiter between its test and its wait gets the news
    link.sent_changed.notify_all();
}

void Wake_worker(Link_state& link) { Device_wake(link.device); }

void Close_link(Link_state& link, bool gone)
{
    Device_purge(link.device, FT_PURGE_RX | FT_PURGE_TX);
    if (Set_lines(link.device, false) || gone) {
        Device_close(link.device);
        link.connected = false;
    }
}

bool Stop_from_worker(Link_state& link, uint32_t generation, bool gone)
{
    if (link.generation.load() != generation) return false;
    bool expected = true;
    if (!link.running.compare_exchange_strong(expected, false)) return false;
    Close_link(link, gone);
    Sent_changed(link);
    return true;
}

} // namespace ravik::link
