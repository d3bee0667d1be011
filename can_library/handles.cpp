// Links as handles: any number of links at once, each with its own device,
// worker, queue and host callbacks, on the same link machinery as the flat
// exports' one link. The only file that knows the table of open links.
//
// A handle is a number looked up in the table, never a pointer the library
// follows: a closed or made-up handle finds nothing and gets a status.
#include "bit_timing.h"
#include "library.h"
#include "link_state.h"
#include "module.h"
#include "protocol.h"
#include "queue.h"
#include "worker.h"
#include "device_access.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ravik::ravdll {

using namespace ravik::device_access;
using namespace ravik::link;

namespace {

// The one generation of a handle's link: it is started once.
constexpr uint32_t Handle_generation = 1;

struct Handle_link {
    Link_host host;
    Link_state state;
    int32_t index = -1;           // its interface's place in the listing it was chosen from
    std::thread worker;           // touched by the opener, then by the one closer
    std::atomic<bool> closing {false};
};

struct Handles {
    std::mutex lock; // the table and the next handle
    std::map<Ravdll_link, std::shared_ptr<Handle_link>> links;
    Ravdll_link next = 1;
    // Serialises listing, choosing and opening: a listing replaces the one a
    // choice is made from. Never held while waiting for a link's thread.
    std::mutex opening;
    std::once_flag close_at_exit;
};

// Never destroyed: a link's thread may still call in while the process exits.
Handles& H = *new Handles;

// The open link of `handle`, or null (closed, closing or never one).
std::shared_ptr<Handle_link> Find(Ravdll_link handle)
{
    std::lock_guard guard(H.lock);
    const auto it = H.links.find(handle);
    if (it == H.links.end() || it->second->closing.load()) return nullptr;
    return it->second;
}

void Copy_text(char* out, int32_t size, const std::string& text)
{
    if (!out || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Lists the interfaces afresh. Opening held.
int32_t List_locked(int32_t* count)
{
    if (!Bind_driver()) return RAVDLL_STATUS_NO_DRIVER;
    uint32_t listed = 0;
    if (Create_device_list(&listed) != FT_OK || Read_device_list(listed) != FT_OK)
        return RAVDLL_STATUS_LIST_FAILED;
    if (count) *count = Device_count();
    return RAVDLL_STATUS_OK;
}

// Lists afresh and chooses by selector. Opening held.
int32_t Choose_locked(const char* selector, int32_t& index, std::string& why)
{
    if (!selector) {
        why = "no selector given";
        return RAVDLL_STATUS_BAD_ARGUMENT;
    }
    const int32_t listed = List_locked(nullptr);
    if (listed != RAVDLL_STATUS_OK) {
        why = Ravdll_status_text(listed);
        return listed;
    }
    const Device_choice choice = Choose_device(selector);
    if (choice.index < 0) {
        why = choice.error;
        return choice.matches > 1 ? RAVDLL_STATUS_AMBIGUOUS : RAVDLL_STATUS_NO_MATCH;
    }
    index = choice.index;
    return RAVDLL_STATUS_OK;
}

// The stop of a link whose handle was taken out of the table. From a host
// thread it waits for the link's thread; from a link's thread (a callback,
// its own link's or another's) it does not, so that no two links wait for
// each other: the link is stopped and its device closed here, and its thread
// ends on its own.
void Stop(Handle_link& h)
{
    Link_state& link = h.state;
    if (On_worker_thread()) {
        Stop_from_worker(link, Handle_generation);
        Wake_worker(link);
        if (h.worker.joinable()) h.worker.detach(); // it holds the link until it ends
        return;
    }
    const bool was_running = link.running.exchange(false);
    Wake_worker(link);
    Sent_changed(link);
    if (h.worker.joinable()) h.worker.join();
    if (was_running) Close_link(link);
}

void Close_all_at_exit()
{
    std::vector<Ravdll_link> open;
    {
        std::lock_guard guard(H.lock);
        for (const auto& [handle, link] : H.links) open.push_back(handle);
    }
    for (const Ravdll_link handle : open) Ravdll_close_link(handle);
}

// The link's status for a command: OK while it runs.
int32_t Running_status(const Handle_link& h)
{
    return h.state.running.load() ? RAVDLL_STATUS_OK : RAVDLL_STATUS_STOPPED;
}

int32_t Queue_status(Handle_link& h, uint8_t type, int32_t n, const uint8_t* payload, uint32_t* number = nullptr)
{
    if (const int32_t status = Running_status(h); status != RAVDLL_STATUS_OK) return status;
    if (!Put_message(h.state.queue, type, n, payload, number)) return RAVDLL_STATUS_QUEUE_FULL;
    Wake_worker(h.state);
    return RAVDLL_STATUS_OK;
}

struct Status_text {
    int32_t status;
    const char* text;
};

constexpr Status_text Status_texts[] = {
    {RAVDLL_STATUS_OK, "done"},
    {RAVDLL_STATUS_BAD_HANDLE, "not the handle of an open link"},
    {RAVDLL_STATUS_BAD_ARGUMENT, "an argument is missing or out of range"},
    {RAVDLL_STATUS_NO_DRIVER, "the D2XX driver library cannot be loaded"},
    {RAVDLL_STATUS_LIST_FAILED, "the driver cannot list the interfaces"},
    {RAVDLL_STATUS_NO_MATCH, "the selector matches no interface"},
    {RAVDLL_STATUS_AMBIGUOUS, "the selector matches more than one interface"},
    {RAVDLL_STATUS_IN_USE, "another link of this process has the interface"},
    {RAVDLL_STATUS_OPEN_FAILED, "opening or configuring the interface failed"},
    {RAVDLL_STATUS_QUEUE_FULL, "the command queue is full; the command was not queued"},
    {RAVDLL_STATUS_TOO_LONG, "more than 8 data bytes; the command was not queued"},
    {RAVDLL_STATUS_STOPPED, "the link has stopped"},
    {RAVDLL_STATUS_TIMEOUT, "not every frame was confirmed in time"},
    {RAVDLL_STATUS_IN_CALLBACK, "a link's own thread cannot wait for its frames"},
    {RAVDLL_STATUS_NO_RESOURCES, "the link's thread cannot be started"},
};

} // namespace

bool Handle_link_holds(int32_t index)
{
    std::lock_guard guard(H.lock);
    for (const auto& [handle, h] : H.links)
        if (h->index == index && Device_handle(h->state.device)) return true;
    return false;
}

} // namespace ravik::ravdll

using namespace ravik::ravdll;

extern "C" {

RAVDLL_API int32_t RAVDLL_CALL Ravdll_list_interfaces(int32_t* count)
{
    if (!count) return RAVDLL_STATUS_BAD_ARGUMENT;
    *count = 0;
    std::lock_guard guard(H.opening);
    return List_locked(count);
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_get_interface(int32_t index, Ravdll_interface* info)
{
    if (!info) return RAVDLL_STATUS_BAD_ARGUMENT;
    *info = Ravdll_interface {};
    const char* description = Device_description(index);
    const char* serial = Device_serial(index);
    if (!description || !serial) return RAVDLL_STATUS_NO_MATCH;
    Copy_text(info->description, sizeof info->description, description);
    Copy_text(info->serial, sizeof info->serial, serial);
    info->location = Device_location(index);
    info->index = index;
    return RAVDLL_STATUS_OK;
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_choose_interface(
    const char* selector, int32_t* index, char* message, int32_t size)
{
    Copy_text(message, size, "");
    if (!index) return RAVDLL_STATUS_BAD_ARGUMENT;
    *index = -1;
    std::string why;
    std::lock_guard guard(H.opening);
    const int32_t status = Choose_locked(selector, *index, why);
    Copy_text(message, size, why);
    return status;
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_open_link(const char* selector, const Ravdll_callbacks* callbacks,
    void* context, Ravdll_link* link, char* message, int32_t size)
{
    Copy_text(message, size, "");
    if (!link) return RAVDLL_STATUS_BAD_ARGUMENT;
    *link = 0;
    std::unique_lock opening(H.opening);
    int32_t index = -1;
    std::string why;
    if (const int32_t status = Choose_locked(selector, index, why); status != RAVDLL_STATUS_OK) {
        Copy_text(message, size, why);
        return status;
    }
    const char* description = Device_description(index);
    const std::string named =
        "interface " + std::to_string(index) + " (" + (description ? description : "") + ")";
    if (Handle_link_holds(index) || Flat_link_holds(index)) {
        Copy_text(message, size, named + " is in use by another link of this process");
        return RAVDLL_STATUS_IN_USE;
    }
    auto h = std::make_shared<Handle_link>();
    if (callbacks) h->host.callbacks = *callbacks;
    h->host.context = context;
    h->state.host = &h->host;
    h->index = index;
    Link_state& state = h->state;
    if (!Open_device(state.device, index, Can_flavour)) {
        Copy_text(message, size, "opening or configuring " + named + " failed");
        return RAVDLL_STATUS_OPEN_FAILED;
    }
    Put_message(state.queue, Type_connect, 0, nullptr);
    state.generation = Handle_generation;
    state.running = true;
    Pin_library(); // never unloaded under a running link
    try {
        const int64_t startup_deadline = Link_clock() + Startup_wait_s; // the start is now, not when the thread runs
        h->worker = std::thread([h, startup_deadline] { Link_worker(h->state, Handle_generation, startup_deadline); });
    } catch (const std::system_error&) {
        state.running = false;
        Close_link(state);
        Copy_text(message, size, Ravdll_status_text(RAVDLL_STATUS_NO_RESOURCES));
        return RAVDLL_STATUS_NO_RESOURCES;
    }
    std::call_once(H.close_at_exit, [] { std::atexit(Close_all_at_exit); });
    std::lock_guard guard(H.lock);
    *link = H.next++;
    H.links.emplace(*link, std::move(h));
    return RAVDLL_STATUS_OK;
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_close_link(Ravdll_link link)
{
    std::shared_ptr<Handle_link> h;
    {
        std::lock_guard guard(H.lock);
        const auto it = H.links.find(link);
        if (it == H.links.end() || it->second->closing.exchange(true)) return RAVDLL_STATUS_BAD_HANDLE;
        h = it->second;
    }
    Stop(*h);
    std::lock_guard guard(H.lock);
    H.links.erase(link);
    return RAVDLL_STATUS_OK;
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_send_frame(
    Ravdll_link link, uint32_t identifier, const uint8_t* data, int32_t length, uint32_t* sequence)
{
    if (sequence) *sequence = 0;
    const std::shared_ptr<Handle_link> h = Find(link);
    if (!h) return RAVDLL_STATUS_BAD_HANDLE;
    // A remote frame carries no data: its length is the DLC, and zeros stand in for absent bytes.
    const bool remote = (identifier & RAVDLL_ID_REMOTE) != 0;
    if (length > Max_data_length) return RAVDLL_STATUS_TOO_LONG;
    if (length < 0 || (length > 0 && !data && !remote)) return RAVDLL_STATUS_BAD_ARGUMENT;
    uint8_t payload[4 + Max_data_length] = {static_cast<uint8_t>(identifier),
        static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier >> 16),
        static_cast<uint8_t>(identifier >> 24)};
    if (length > 0 && data) std::memcpy(payload + 4, data, static_cast<size_t>(length));
    return Queue_status(*h, Type_transmit, length + 4, payload, sequence);
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_set_bit_rate(Ravdll_link link, int32_t rate)
{
    const std::shared_ptr<Handle_link> h = Find(link);
    if (!h) return RAVDLL_STATUS_BAD_HANDLE;
    if (rate <= 0) return RAVDLL_STATUS_BAD_ARGUMENT;
    const Bit_timing timing = Choose_bit_timing(rate);
    return Queue_status(*h, Type_bit_timing, sizeof timing.registers, timing.registers);
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_select_line(Ravdll_link link, uint32_t line)
{
    const std::shared_ptr<Handle_link> h = Find(link);
    if (!h) return RAVDLL_STATUS_BAD_HANDLE;
    const uint8_t byte = static_cast<uint8_t>(line & 0xFF);
    return Queue_status(*h, Type_select_line, 1, &byte);
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_set_line_status(Ravdll_link link, uint32_t status)
{
    const std::shared_ptr<Handle_link> h = Find(link);
    if (!h) return RAVDLL_STATUS_BAD_HANDLE;
    const uint8_t byte = static_cast<uint8_t>(status & 0xFF);
    return Queue_status(*h, Type_line_status, 1, &byte);
}

RAVDLL_API int32_t RAVDLL_CALL Ravdll_wait_sent(Ravdll_link link, int32_t timeout_ms)
{
    const std::shared_ptr<Handle_link> h = Find(link);
    if (!h) return RAVDLL_STATUS_BAD_HANDLE;
    if (On_worker_thread()) return RAVDLL_STATUS_IN_CALLBACK;
    Link_state& state = h->state;
    const uint32_t target = state.queue.transmits.load();
    const auto done = [&] { return static_cast<int32_t>(state.confirmed - target) >= 0; };
    const auto settled = [&] { return done() || !state.running.load(); };
    std::unique_lock guard(state.sent_lock);
    if (timeout_ms < 0)
        state.sent_changed.wait(guard, settled);
    else
        state.sent_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), settled);
    if (done()) return RAVDLL_STATUS_OK;
    return state.running.load() ? RAVDLL_STATUS_TIMEOUT : RAVDLL_STATUS_STOPPED;
}

RAVDLL_API const char* RAVDLL_CALL Ravdll_status_text(int32_t status)
{
    for (const Status_text& t : Status_texts)
        if (t.status == status) return t.text;
    return "unknown status";
}

} // extern "C"
