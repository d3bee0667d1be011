/*
 * Routes the callbacks of a library loaded at run time to the one device that holds the link. The
 * first Ravdll() call loads the library and registers both callbacks; once a device has claimed
 * the link, received frames and link codes pass to it under a process-wide lock. Other codes stay
 * in a thread-local slot, which callers clear before an export and read after it. The remaining
 * helpers translate between Qt's frames and messages and the library's values.
 */
#include "ravdll_binding.h"
#include "ravikcanbackend.h"

#include <QtCore/QMetaObject>

#include <mutex>

namespace ravik::qtcanbus {

using namespace ravik::ravdll_client;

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

// A text from the loader as a message: first letter capitalised.
QString Sentence(const char* text)
{
    QString s = QString::fromUtf8(text);
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

// The lock is held through takeFrame, so Release_link waits for a callback in progress. A frame
// that finds no active device is dropped.
void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    // Copy now: the bytes are valid only during this call.
    const QCanBusFrame frame = Frame_from_record(identifier, data, length, timestamp);
    Binding_state& s = State();
    std::lock_guard guard(s.lock);
    if (s.active) s.active->takeFrame(frame);
}

// These three codes concern the link as a whole and go to the device that holds it. The others are
// kept for the thread that is inside the export, where its caller reads them.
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

void Load(Ravdll_binding& b)
{
    const QByteArray path = qgetenv("RAVDLL_LIBRARY");
    std::string problem;
    if (!Load_ravdll(path.isEmpty() ? nullptr : path.constData(), b.dll, problem)) {
        b.error = Sentence(problem.c_str());
        return;
    }
    b.dll.Register_resive_event(On_receive);
    b.dll.Register_error_event(On_error);
    b.loaded = true;
}

} // namespace

const Ravdll_binding& Ravdll()
{
    Binding_state& s = State();
    // Concurrent first callers wait here until Load returns. A failed load also returns normally,
    // so it counts as done: the error stays and no second attempt is made.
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
    // Releasing without holding the claim changes nothing, so a device that never got the link
    // cannot take it from another.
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
    if (code == RAVDLL_CONNECTED) return QStringLiteral("Connected");
    QString text = Sentence(Ravdll_code_text(code));
    return text == QLatin1String("Unknown code") ? QStringLiteral("Unknown error %1").arg(code) : text;
}

uint32_t Identifier_value(const QCanBusFrame& frame)
{
    uint32_t value = frame.hasExtendedFrameFormat()
        ? (frame.frameId() & RAVDLL_ID_EXTENDED_MASK) | RAVDLL_ID_EXTENDED
        : frame.frameId() & RAVDLL_ID_STANDARD_MASK;
    if (frame.frameType() == QCanBusFrame::RemoteRequestFrame) value |= RAVDLL_ID_REMOTE;
    return value;
}

QCanBusFrame Frame_from_record(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    const bool extended = identifier & RAVDLL_ID_EXTENDED;
    const bool remote = identifier & RAVDLL_ID_REMOTE;
    // A null pointer or a length outside 1 to 8 gives an empty payload.
    const int n = data && length > 0 && length <= 8 ? length : 0;
    // A remote frame's payload only carries its length.
    QByteArray payload = remote ? QByteArray(n, '\0') : QByteArray(reinterpret_cast<const char*>(data), n);
    QCanBusFrame frame(identifier & (extended ? RAVDLL_ID_EXTENDED_MASK : RAVDLL_ID_STANDARD_MASK), payload);
    frame.setExtendedFrameFormat(extended);
    if (remote) frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
    // Milliseconds are split into seconds and microseconds: 12345 becomes 12 s and 345000 µs.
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

} // namespace ravik::qtcanbus
