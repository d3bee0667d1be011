#include "ravdll_binding.h"
#include "ravikcanbackend.h"

#include "device_access/dynlib.h"

#include <QtCore/QMetaObject>

#include <mutex>

namespace {

// Process-wide: the library, and the device its callbacks go to.
struct Binding_state {
    std::once_flag once;
    Ravdll_binding binding; // the library stays loaded
    std::mutex lock;        // guards `active`
    RavikCanBackend* active = nullptr;
};

Binding_state& State()
{
    // Destroyed after the library's own exit handler has stopped any link.
    static Binding_state state;
    return state;
}

thread_local int32_t last_code = -1;

constexpr uint32_t Extended_flag = 1u << 31;
constexpr uint32_t Remote_flag = 1u << 30;
constexpr uint32_t Extended_mask = 0x1FFFFFFF;
constexpr uint32_t Standard_mask = 0x7FF;

void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    // Copy now: the bytes are valid only during this call.
    const QCanBusFrame frame = Frame_from_record(identifier, data, length, timestamp);
    Binding_state& s = State();
    std::lock_guard guard(s.lock);
    if (s.active) s.active->takeFrame(frame);
}

void RAVDLL_CALL On_error(int32_t code)
{
    if (code == RAVDLL_CONNECTED || code == RAVDLL_NO_ANSWER || code == RAVDLL_WRONG_FIRMWARE) {
        Binding_state& s = State();
        std::lock_guard guard(s.lock);
        if (s.active) s.active->takeCode(code); // from the link thread
        return;
    }
    last_code = code;
}

template<typename F> bool Resolve(void* library, const char* name, F& out)
{
    out = reinterpret_cast<F>(Dynlib_symbol(library, name));
    return out != nullptr;
}

// The SONAME, looked up from this plugin's code: its RUNPATH leads to the
// library folder of the prefix it is installed in.
#ifdef _WIN32
constexpr const char* Ravdll_name = "RAVDLL.dll";
#else
constexpr const char* Ravdll_name = "libRAVDLL.so.1";
#endif

void Load(Ravdll_binding& b)
{
    const QByteArray path = qgetenv("RAVDLL_LIBRARY");
    const char* const name = path.isEmpty() ? Ravdll_name : path.constData();
    void* library = Dynlib_open(name);
    if (!library) {
        b.error = QStringLiteral("Cannot load RAVDLL: %1 not found").arg(QString::fromLocal8Bit(name));
        return;
    }
    const bool all = Resolve(library, "Construct_Commdev", b.construct) &&
        Resolve(library, "Register_resive_event", b.register_receive) &&
        Resolve(library, "Register_error_event", b.register_error) &&
        Resolve(library, "Get_number_connected_device", b.device_count) &&
        Resolve(library, "Get_name_device", b.device_name) && Resolve(library, "Start_Commdev", b.start) &&
        Resolve(library, "Stop_Commdev", b.stop) && Resolve(library, "Send_CAN", b.send) &&
        Resolve(library, "Select_line", b.select_line) &&
        Resolve(library, "Set_line_status", b.set_line_status) && Resolve(library, "Set_BR", b.set_bit_rate);
    if (!all) {
        b.error = QStringLiteral("%1 lacks RAVDLL exports").arg(QString::fromLocal8Bit(name));
        return;
    }
    b.register_receive(On_receive);
    b.register_error(On_error);
    b.loaded = true;
}

} // namespace

const Ravdll_binding& Ravdll()
{
    Binding_state& s = State();
    std::call_once(s.once, [&s] { Load(s.binding); });
    return s.binding;
}

bool Claim_link(RavikCanBackend* device)
{
    Binding_state& s = State();
    std::lock_guard guard(s.lock);
    if (s.active && s.active != device) return false;
    s.active = device;
    return true;
}

void Release_link(RavikCanBackend* device)
{
    Binding_state& s = State();
    std::lock_guard guard(s.lock);
    if (s.active == device) s.active = nullptr;
}

bool Link_claimed_by_other(const RavikCanBackend* device)
{
    Binding_state& s = State();
    std::lock_guard guard(s.lock);
    return s.active && s.active != device;
}

int32_t Last_code() { return last_code; }
void Clear_last_code() { last_code = -1; }

QString Code_text(int32_t code)
{
    switch (code) {
    case RAVDLL_CONNECTED: return QStringLiteral("Connected");
    case RAVDLL_NOT_CONSTRUCTED: return QStringLiteral("The library is not constructed");
    case RAVDLL_NO_DRIVER: return QStringLiteral("The D2XX driver library cannot be loaded");
    case RAVDLL_NO_DEVICE: return QStringLiteral("The driver lists no RAVIK interface");
    case RAVDLL_OPEN_FAILED: return QStringLiteral("Opening or configuring the interface failed");
    case RAVDLL_NO_ANSWER: return QStringLiteral("The interface stopped answering");
    case RAVDLL_QUEUE_FULL: return QStringLiteral("The command queue is full");
    case RAVDLL_TOO_LONG: return QStringLiteral("The command is too long");
    case RAVDLL_ALREADY_RUNNING: return QStringLiteral("A link is already running in this process");
    case RAVDLL_WRONG_FIRMWARE: return QStringLiteral("The interface has the wrong firmware version");
    default: return QStringLiteral("Unknown error %1").arg(code);
    }
}

uint32_t Identifier_value(const QCanBusFrame& frame)
{
    uint32_t value = frame.hasExtendedFrameFormat() ? (frame.frameId() & Extended_mask) | Extended_flag
                                                    : frame.frameId() & Standard_mask;
    if (frame.frameType() == QCanBusFrame::RemoteRequestFrame) value |= Remote_flag;
    return value;
}

QCanBusFrame Frame_from_record(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    const bool extended = identifier & Extended_flag;
    const bool remote = identifier & Remote_flag;
    const int n = data && length > 0 && length <= 8 ? length : 0;
    // A remote frame's payload only carries its length.
    QByteArray payload = remote ? QByteArray(n, '\0') : QByteArray(reinterpret_cast<const char*>(data), n);
    QCanBusFrame frame(identifier & (extended ? Extended_mask : Standard_mask), payload);
    frame.setExtendedFrameFormat(extended);
    if (remote) frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
    frame.setTimeStamp(QCanBusFrame::TimeStamp(timestamp / 1000, qint64(timestamp % 1000) * 1000));
    return frame;
}

QString Device_description(int32_t index)
{
    const Ravdll_binding& b = Ravdll();
    if (!b.loaded) return {};
    const char* name = nullptr;
    b.device_name(&name, index);
    return name ? QString::fromLatin1(name) : QString();
}
