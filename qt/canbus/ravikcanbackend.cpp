#include "ravikcanbackend.h"
#include "ravdll_binding.h"

#include <QtCore/QMetaObject>
#include <QtCore/QVariant>

#include <algorithm>

RavikCanBackend::RavikCanBackend(int index, QObject* parent) : QCanBusDevice(parent), index_(index) { }

RavikCanBackend::~RavikCanBackend() { endLink(); }

int RavikCanBackend::Index_of(const QString& name)
{
    const QLatin1String prefix("ravik");
    if (!name.startsWith(prefix) || name.size() == prefix.size()) return -1;
    bool ok = false;
    const int index = name.mid(prefix.size()).toInt(&ok, 10);
    return ok && index >= 0 && name.mid(prefix.size()) == QString::number(index) ? index : -1;
}

QList<QCanBusDeviceInfo> RavikCanBackend::interfaces(QString* errorMessage)
{
    const Ravdll_binding& b = Ravdll();
    if (!b.loaded) {
        if (errorMessage) *errorMessage = b.error;
        return {};
    }
    // A running link keeps the list it was started from.
    if (!Link_claimed_by_other(nullptr)) {
        Clear_last_code();
        if (!b.construct()) {
            if (errorMessage)
                *errorMessage = Last_code() >= 0 ? Code_text(Last_code())
                                                 : QStringLiteral("The driver cannot list the interfaces");
            return {};
        }
    }
    QList<QCanBusDeviceInfo> list;
    for (int32_t i = 0; i < b.device_count(); ++i)
        list.append(createDeviceInfo(QStringLiteral("ravikcan"), QStringLiteral("ravik%1").arg(i), QString(),
            Device_description(i), QString(), 0, false, false));
    return list;
}

QCanBusDeviceInfo RavikCanBackend::deviceInfo() const
{
    return createDeviceInfo(QStringLiteral("ravikcan"), QStringLiteral("ravik%1").arg(index_), QString(),
        Device_description(index_), QString(), 0, false, false);
}

bool RavikCanBackend::open()
{
    const Ravdll_binding& b = Ravdll();
    if (!b.loaded) {
        setError(b.error, ConnectionError);
        return false;
    }
    if (!Claim_link(this)) {
        setError(QStringLiteral("Another RAVIK device is open in this process; the library drives one link"),
            ConnectionError);
        return false;
    }
    {
        std::lock_guard guard(pending_lock_);
        pending_.clear();
        ++generation_;
    }
    Clear_last_code();
    if (!b.construct()) {
        Release_link(this);
        setError(Last_code() >= 0 ? Code_text(Last_code())
                                  : QStringLiteral("The driver cannot list the interfaces"),
            ConnectionError);
        return false;
    }
    if (index_ >= b.device_count()) {
        Release_link(this);
        setError(
            QStringLiteral("No interface ravik%1: the driver lists %2").arg(index_).arg(b.device_count()),
            ConnectionError);
        return false;
    }
    Clear_last_code();
    b.start(index_);
    if (Last_code() >= 0) { // 1, 4 or 9, reported before the start returned
        const int32_t code = Last_code();
        Release_link(this);
        setError(Code_text(code), ConnectionError);
        return false;
    }
    link_started_ = true;
    // Commands queue behind the connect command.
    const QVariant rate = configurationParameter(BitRateKey);
    if (rate.isValid() && !applyBitRate(rate)) {
        endLink();
        return false;
    }
    return true; // connected when the interface answers (code 0)
}

void RavikCanBackend::endLink()
{
    if (link_started_) {
        Ravdll().stop(); // returns once the link thread has ended
        link_started_ = false;
    }
    Release_link(this);
    std::lock_guard guard(pending_lock_);
    pending_.clear();
}

void RavikCanBackend::close()
{
    endLink();
    setState(UnconnectedState);
}

bool RavikCanBackend::applyBitRate(const QVariant& value)
{
    bool ok = false;
    const int rate = value.toInt(&ok);
    if (!ok || rate <= 0) {
        setError(QStringLiteral("Invalid bit rate %1").arg(value.toString()), ConfigurationError);
        return false;
    }
    Clear_last_code();
    if (!Ravdll().set_bit_rate(rate)) {
        setError(QStringLiteral("Bit rate not set: %1").arg(Code_text(Last_code())), ConfigurationError);
        return false;
    }
    return true;
}

void RavikCanBackend::setConfigurationParameter(ConfigurationKey key, const QVariant& value)
{
    if (key != BitRateKey) {
        setError(QStringLiteral("The RAVIK interface does not support this setting"), ConfigurationError);
        return;
    }
    if (link_started_ && !applyBitRate(value)) return;
    QCanBusDevice::setConfigurationParameter(key, value);
}

bool RavikCanBackend::writeFrame(const QCanBusFrame& frame)
{
    if (state() != ConnectedState) {
        setError(QStringLiteral("Cannot write a frame: the device is not connected"), OperationError);
        return false;
    }
    if (!frame.isValid() || frame.hasFlexibleDataRateFormat()) {
        setError(QStringLiteral("Cannot write an invalid or CAN FD frame"), WriteError);
        return false;
    }
    const QCanBusFrame::FrameType type = frame.frameType();
    if (type != QCanBusFrame::DataFrame && type != QCanBusFrame::RemoteRequestFrame) {
        setError(QStringLiteral("The RAVIK interface sends data and remote frames only"), WriteError);
        return false;
    }
    const QByteArray payload = frame.payload();
    uint8_t data[8] = {}; // a remote frame sends its length, not its bytes
    if (type == QCanBusFrame::DataFrame) std::copy(payload.begin(), payload.end(), data);
    Clear_last_code();
    if (!Ravdll().send(Identifier_value(frame), data, int32_t(payload.size()))) {
        setError(QStringLiteral("Frame not queued: %1").arg(Code_text(Last_code())), WriteError);
        return false;
    }
    // Handed to the library's queue; it does not tell when the interface took it.
    QMetaObject::invokeMethod(
        this, [this] { emit framesWritten(1); }, Qt::QueuedConnection);
    return true;
}

QString RavikCanBackend::interpretErrorFrame(const QCanBusFrame&)
{
    return {}; // the interface delivers no error frames
}

void RavikCanBackend::takeFrame(const QCanBusFrame& frame)
{
    bool first;
    {
        std::lock_guard guard(pending_lock_);
        first = pending_.isEmpty();
        pending_.append(frame);
    }
    if (first)
        QMetaObject::invokeMethod(
            this, [this] { deliverFrames(); }, Qt::QueuedConnection);
}

void RavikCanBackend::takeCode(int32_t code)
{
    uint32_t generation;
    {
        std::lock_guard guard(pending_lock_);
        generation = generation_;
    }
    QMetaObject::invokeMethod(
        this, [this, code, generation] { handleCode(code, generation); }, Qt::QueuedConnection);
}

void RavikCanBackend::deliverFrames()
{
    QList<QCanBusFrame> frames;
    {
        std::lock_guard guard(pending_lock_);
        frames.swap(pending_);
    }
    if (!frames.isEmpty()) enqueueReceivedFrames(frames);
}

void RavikCanBackend::handleCode(int32_t code, uint32_t generation)
{
    {
        std::lock_guard guard(pending_lock_);
        if (generation != generation_ || !link_started_) return; // from a link since closed
    }
    if (code == RAVDLL_CONNECTED) {
        if (state() == ConnectingState) setState(ConnectedState);
        return;
    }
    // 5 or 10: the library has stopped the link itself.
    deliverFrames();
    endLink();
    setError(Code_text(code), ConnectionError);
    setState(UnconnectedState);
}
