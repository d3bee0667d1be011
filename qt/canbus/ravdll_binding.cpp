#include "ravdll_binding.h"

#include <mutex>

namespace ravik::qtcanbus {

using namespace ravik::ravdll_client;

namespace {

// A text from the loader as a message: first letter capitalised.
QString Sentence(const char* text)
{
    QString s = QString::fromUtf8(text);
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

void Load(Ravdll_binding& b)
{
    const QByteArray path = qgetenv("RAVDLL_LIBRARY");
    std::string problem;
    if (!Load_ravdll(path.isEmpty() ? nullptr : path.constData(), b.dll, problem)) {
        b.error = Sentence(problem.c_str());
        return;
    }
    b.loaded = true;
}

} // namespace

const Ravdll_binding& Ravdll()
{
    // The library stays loaded; its links are the devices' own.
    static std::once_flag once;
    static Ravdll_binding binding;
    std::call_once(once, [] { Load(binding); });
    return binding;
}

QString Code_text(int32_t code)
{
    if (code == RAVDLL_CONNECTED) return QStringLiteral("Connected");
    QString text = Sentence(Ravdll_code_text(code));
    return text == QLatin1String("Unknown code") ? QStringLiteral("Unknown error %1").arg(code) : text;
}

QString Status_text(int32_t status)
{
    const Ravdll_binding& b = Ravdll();
    const char* text = b.loaded ? b.dll.Ravdll_status_text(status) : nullptr;
    return text ? Sentence(text) : QStringLiteral("Status %1").arg(status);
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

} // namespace ravik::qtcanbus
