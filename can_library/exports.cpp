// The library's state, construction, error reporting, start and stop, and
// the command exports. The only file that knows the library's one instance.
#include "bit_timing.h"
#include "library.h"
#include "library_testing.h"
#include "link_state.h"
#include "protocol.h"
#include "queue.h"
#include "worker.h"
#include "module.h"
#include "device_access.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace ravik::ravdll {

using namespace ravik::device_access;
using namespace ravik::link;

namespace {

struct Library {
    std::atomic<bool> constructed {false}; // some Construct_Commdev succeeded; never cleared
    std::atomic<int32_t> device_count {0}; // as stored by the last Construct_Commdev
    std::once_flag stop_at_exit;           // registered at the first construction

    Link_state link; // shared with the link worker

    // Serialises Construct/Start/Stop among host threads and guards `worker`.
    std::mutex control;
    std::thread worker;
};

// Never destroyed: a link still running at exit must not meet a destroyed thread object.
Library& Lib = *new Library;

void Report(int32_t code) { Report_error(Lib.link, code); }

// Ends the worker thread of an earlier link, unless that is the calling thread. Control held.
void Join_worker()
{
    if (!Lib.worker.joinable()) return;
    if (Lib.worker.get_id() == std::this_thread::get_id())
        Lib.worker.detach(); // a callback restarting the link: this thread ends on its own
    else
        Lib.worker.join();
}

// A link left running when the process ends is stopped before the modules it uses go away.
void Stop_at_exit() { Stop_Commdev(); }

// The control lock. A callback on the link's own thread does not wait for it:
// a host thread holding it may be stopping the link and waiting for this very
// thread to end.
std::unique_lock<std::mutex> Take_control()
{
    if (On_worker_thread()) return std::unique_lock(Lib.control, std::try_to_lock);
    return std::unique_lock(Lib.control);
}

// Construct_Commdev under the control lock: 0 on success, the code to
// report, or -1 for a silent failure.
int32_t Construct_locked()
{
    const auto guard = Take_control();
    if (!guard.owns_lock()) return RAVDLL_ALREADY_RUNNING;      // the link is being stopped
    if (Lib.link.running.load()) return RAVDLL_ALREADY_RUNNING; // the running link keeps its tables
    Join_worker();
    Clear_queue(Lib.link.queue);
    if (!Bind_driver()) return RAVDLL_NO_DRIVER;
    uint32_t count = 0;
    if (Create_device_list(&count) != FT_OK) return -1;
    Lib.device_count = static_cast<int32_t>(count);
    if (count == 0) return RAVDLL_NO_DEVICE;
    const FT_STATUS listed = Read_device_list(count);
    Lib.device_count = Device_count();
    if (listed != FT_OK) return -1;
    std::call_once(Lib.stop_at_exit, [] { std::atexit(Stop_at_exit); });
    Lib.constructed = true;
    return 0;
}

// Start_Commdev under the control lock: 0 when the link started, else the code to report.
int32_t Start_locked(int32_t index)
{
    const auto guard = Take_control();
    if (!guard.owns_lock()) return RAVDLL_ALREADY_RUNNING; // the link is being stopped
    Link_state& link = Lib.link;
    if (link.running.load()) return RAVDLL_ALREADY_RUNNING;
    Join_worker(); // a worker that stopped itself has ended before the device is opened again
    if (!Lib.constructed.load()) return RAVDLL_NOT_CONSTRUCTED;
    if (index < 0 || index >= Lib.device_count.load() || Handle_link_holds(index) ||
        !Open_device(link.device, index, Can_flavour))
        return RAVDLL_OPEN_FAILED;
    Clear_queue(link.queue);
    Put_message(link.queue, Type_connect, 0, nullptr);
    const uint32_t generation = link.generation.load() + 1;
    link.generation = generation;
    link.running = true;
    Pin_library(); // never unloaded under a running link
    try {
        Lib.worker = std::thread(Link_worker, std::ref(link), generation, Link_clock() + Startup_wait_s);
    } catch (const std::system_error&) {
        link.running = false;
        Close_link(link);
        return RAVDLL_OPEN_FAILED;
    }
    return 0;
}

// The payload of a one-byte command from an export's 32-bit argument.
uint8_t Low_byte(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }

} // namespace

bool Constructed_or_report()
{
    if (Lib.constructed.load()) return true;
    Report(RAVDLL_NOT_CONSTRUCTED);
    return false;
}

bool Bind_driver()
{
    static std::mutex binding;
    std::lock_guard guard(binding);
    return Driver.library || Load_driver();
}

bool Flat_link_holds(int32_t index)
{
    return Lib.link.running.load() && Device_handle(Lib.link.device) && Device_index(Lib.link.device) == index;
}

bool Queue_command(uint8_t type, int32_t n, const uint8_t* payload)
{
    if (!Payload_accepted(n, payload)) {
        Report(RAVDLL_TOO_LONG);
        return false;
    }
    if (!Put_message(Lib.link.queue, type, n, payload)) {
        Report(RAVDLL_QUEUE_FULL);
        return false;
    }
    Wake_worker(Lib.link);
    return true;
}

} // namespace ravik::ravdll

using namespace ravik::ravdll;

extern "C" {

RAVDLL_API ravdll_bool RAVDLL_CALL Construct_Commdev(void)
{
    const int32_t error = Construct_locked();
    if (error > 0) Report(error); // outside the lock: the callback may call exports
    return error == 0 ? 1 : 0;
}

RAVDLL_API void RAVDLL_CALL Register_resive_event(Ravdll_receive_callback callback)
{
    Lib.link.receive_callback = callback;
}

RAVDLL_API void RAVDLL_CALL Register_error_event(Ravdll_error_callback callback)
{
    Lib.link.error_callback = callback;
}

RAVDLL_API int32_t RAVDLL_CALL Get_number_connected_device(void) { return Lib.device_count.load(); }

RAVDLL_API void RAVDLL_CALL Get_name_device(const char** name, int32_t index)
{
    if (!name) return;
    // Descriptions live in tables that are never released.
    *name = index >= 0 && index < Lib.device_count.load() ? Device_description(index) : nullptr;
}

RAVDLL_API void RAVDLL_CALL Start_Commdev(int32_t index)
{
    const int32_t error = Start_locked(index);
    if (error > 0) Report(error); // outside the lock: the callback may call exports
}

RAVDLL_API void RAVDLL_CALL Stop_Commdev(void)
{
    Link_state& link = Lib.link;
    if (On_worker_thread()) {
        // From a callback on the link's own thread: it must not wait for itself.
        Stop_from_worker(link, link.generation.load());
        return;
    }
    std::lock_guard guard(Lib.control);
    const bool was_running = link.running.exchange(false);
    Wake_worker(link);
    Join_worker(); // the worker never touches a closed device
    if (was_running) Close_link(link);
}

RAVDLL_API ravdll_bool RAVDLL_CALL Send_CAN(uint32_t identifier, const uint8_t* data, int32_t length)
{
    if (!Constructed_or_report()) return 0;
    // A remote frame carries no data: its length is the DLC, and zeros stand in for absent bytes.
    const bool remote = (identifier & RAVDLL_ID_REMOTE) != 0;
    if (length < 0 || length > Max_data_length || (length > 0 && !data && !remote)) {
        Report(RAVDLL_TOO_LONG);
        return 0;
    }
    // The identifier as the host gave it, least significant byte first, then the data.
    uint8_t payload[4 + Max_data_length] = {static_cast<uint8_t>(identifier),
        static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier >> 16),
        static_cast<uint8_t>(identifier >> 24)};
    if (length > 0 && data) std::memcpy(payload + 4, data, static_cast<size_t>(length));
    return Queue_command(Type_transmit, length + 4, payload) ? 1 : 0;
}

RAVDLL_API ravdll_bool RAVDLL_CALL Select_line(uint32_t line)
{
    if (!Constructed_or_report()) return 0;
    const uint8_t byte = Low_byte(line);
    return Queue_command(Type_select_line, 1, &byte) ? 1 : 0;
}

RAVDLL_API ravdll_bool RAVDLL_CALL Set_line_status(uint32_t status)
{
    if (!Constructed_or_report()) return 0;
    const uint8_t byte = Low_byte(status);
    return Queue_command(Type_line_status, 1, &byte) ? 1 : 0;
}

RAVDLL_API ravdll_bool RAVDLL_CALL Set_BR(int32_t rate)
{
    if (!Constructed_or_report()) return 0;
    const Bit_timing timing = Choose_bit_timing(rate);
    return Queue_command(Type_bit_timing, sizeof timing.registers, timing.registers) ? 1 : 0;
}

} // extern "C"

void ravik::ravdll::Reset_library()
{
    Stop_Commdev();
    std::lock_guard guard(Lib.control);
    Join_worker();
    Link_state& link = Lib.link;
    if (Device_handle(link.device)) Device_close(link.device); // left open by a failed line reset
    link.connected = false;
    link.receive_callback = nullptr;
    link.error_callback = nullptr;
    Clear_queue(link.queue);
    Lib.device_count = 0;
    Lib.constructed = false;
    Link_set_clock(nullptr);
}
