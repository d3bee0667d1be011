#include "ravikcanbackend.h"
#include "ravdll_binding.h"

#include "bit_rate_rule.h"

#include <QtCore/QMetaObject>
#include <QtCore/QVariant>

#include <algorithm>
#include <iterator>
#include <thread>

namespace ravik::qtcanbus {

using namespace ravik::ravdll_client;

namespace {

using namespace std::chrono_literals;

// Retries while the library's queue is full back off from the first pause to the last.
constexpr auto First_pause = 200us;
constexpr auto Last_pause = 2ms;
constexpr std::chrono::milliseconds First_timer_pause {1};
constexpr std::chrono::milliseconds Last_timer_pause {2};

// What the device does and cannot change: no own-frame reception, no loopback,
// no CAN FD, no error frames. Setting such a key to that is accepted.
bool Is_off(const QVariant& value)
{
    bool ok = false;
    // Numbers and booleans are judged here, so false and 0 both count as off. Error filters that
    // do not convert to a number are compared with the empty flag set below.
    const uint number = value.toUInt(&ok);
    if (ok) return number == 0;
    if (value.canConvert<QCanBusFrame::FrameErrors>())
        return value.value<QCanBusFrame::FrameErrors>() == QCanBusFrame::FrameErrors();
    return false;
}

// What the interface does not have, by the key that would ask for it. Setting
// one of the first three to off asks for what the interface does anyway.
struct Missing_feature {
    QCanBusDevice::ConfigurationKey key;
    const char* what;
    bool off_is_accepted;
};
constexpr Missing_feature Missing_features[] = {
    {QCanBusDevice::LoopbackKey, "local loopback (LoopbackKey)", true},
    {QCanBusDevice::CanFdKey, "CAN FD (CanFdKey)", true},
    {QCanBusDevice::ErrorFilterKey, "error frames (ErrorFilterKey)", true},
    {QCanBusDevice::DataBitRateKey, "CAN FD data bit rate (DataBitRateKey)", false},
    {QCanBusDevice::RawFilterKey, "hardware filters (RawFilterKey)", false},
    {QCanBusDevice::ProtocolKey, "protocol setting (ProtocolKey)", false},
    {QCanBusDevice::UserKey, "user settings (UserKey)", false},
};

bool Is_on(const QVariant& value)
{
    return value.isValid() && !Is_off(value);
}

} // namespace

RavikCanBackend::RavikCanBackend(const QString& name, const QString& selector, QObject* parent)
    : QCanBusDevice(parent), name_(name), selector_(selector)
{
    send_timer_.setSingleShot(true);
    send_timer_.setTimerType(Qt::PreciseTimer);
    connect(&send_timer_, &QTimer::timeout, this, &RavikCanBackend::sendQueued);
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, &RavikCanBackend::connectTimedOut);
}

RavikCanBackend::~RavikCanBackend()
{
    // A program may write and quit before the interface has answered (canbusutil does).
    finishWriting();
    // This must follow finishWriting, which needs the running link. It also stops the link thread
    // and gives up the claim before the members that the callbacks use are destroyed.
    endLink();
}

QString RavikCanBackend::Selector_of(const QString& name)
{
    const QLatin1String prefix("ravik"), serial("serial:");
    if (name.startsWith(serial) && name.size() > serial.size() && !name.contains(' '))
        return name;
    if (!name.startsWith(prefix) || name.size() == prefix.size()) return {};
    bool ok = false;
    const int index = name.mid(prefix.size()).toInt(&ok, 10);
    return ok && index >= 0 && name.mid(prefix.size()) == QString::number(index)
        ? QStringLiteral("index:%1").arg(index)
        : QString();
}

QList<QCanBusDeviceInfo> RavikCanBackend::interfaces(QString* errorMessage)
{
    const Ravdll_binding& b = Ravdll();
    if (!b.loaded) {
        if (errorMessage) *errorMessage = b.error;
        return {};
    }
    int32_t count = 0;
    if (const int32_t status = b.dll.Ravdll_list_interfaces(&count); status != RAVDLL_STATUS_OK) {
        if (errorMessage) *errorMessage = Status_text(status);
        return {};
    }
    QList<QCanBusDeviceInfo> list;
    for (int32_t i = 0; i < count; ++i) {
        Ravdll_interface info {};
        if (b.dll.Ravdll_get_interface(i, &info) != RAVDLL_STATUS_OK) continue;
        // Qt-based monitors key a device on its serial number.
        list.append(createDeviceInfo(QStringLiteral("ravikcan"), QStringLiteral("ravik%1").arg(info.index),
            QString::fromLatin1(info.serial), QString::fromLatin1(info.description), QString(), 0, false, false));
    }
    return list;
}

QCanBusDeviceInfo RavikCanBackend::deviceInfo() const
{
    return createDeviceInfo(QStringLiteral("ravikcan"), name_, serial_, description_, QString(), 0, false, false);
}

bool RavikCanBackend::open()
{
    for (const ConfigurationKey key : configurationKeys()) {
        if (const QString refusal = Refusal(key, configurationParameter(key)); !refusal.isEmpty()) {
            setError(refusal, ConfigurationError);
            return false;
        }
    }
    const Ravdll_binding& b = Ravdll();
    if (!b.loaded) {
        setError(b.error, ConnectionError);
        return false;
    }
    receive_own_ = Is_on(configurationParameter(ReceiveOwnKey));
    {
        std::lock_guard guard(pending_lock_);
        pending_.clear();
        ++generation_;
        own_frames_ = receive_own_;
        link_connected_ = false;
        link_lost_ = false;
        lost_code_ = 0;
    }
    const QByteArray selector = selector_.toUtf8();
    int32_t index = -1;
    char message[512] = {};
    int32_t status = b.dll.Ravdll_choose_interface(selector.constData(), &index, message, int32_t(sizeof message));
    if (status == RAVDLL_STATUS_OK) {
        Ravdll_interface info {};
        if (b.dll.Ravdll_get_interface(index, &info) == RAVDLL_STATUS_OK) {
            description_ = QString::fromLatin1(info.description);
            serial_ = QString::fromLatin1(info.serial);
        }
        const Ravdll_callbacks callbacks {On_received, On_confirmed, On_event};
        status = b.dll.Ravdll_open_link(
            selector.constData(), &callbacks, this, &link_, message, int32_t(sizeof message));
    }
    if (status != RAVDLL_STATUS_OK) {
        link_ = 0;
        setError(message[0] ? QStringLiteral("Cannot open %1: %2").arg(name_, QString::fromUtf8(message))
                            : QStringLiteral("Cannot open %1: %2").arg(name_, Status_text(status)),
            ConnectionError);
        return false;
    }
    link_started_ = true;
    connect_by_ = Clock::now() + Connect_limit;
    connect_timer_.start(Connect_limit);
    // Commands queue behind the connect command.
    const QVariant rate = configurationParameter(BitRateKey);
    if (rate.isValid() && !applyBitRate(rate)) {
        endLink();
        return false;
    }
    return true; // connected when the interface answers (code 0); writes wait until then
}

void RavikCanBackend::endLink()
{
    send_timer_.stop();
    connect_timer_.stop();
    dropOutgoing();
    if (link_started_) {
        Ravdll().dll.Ravdll_close_link(link_); // returns once the link thread has ended
        link_ = 0;
        link_started_ = false;
    }
    std::lock_guard guard(pending_lock_);
    pending_.clear();
}

void RavikCanBackend::close()
{
    endLink(); // frames not yet handed to the library are dropped
    setState(UnconnectedState);
}

QString RavikCanBackend::Refusal(ConfigurationKey key, const QVariant& value)
{
    if (!value.isValid()) return {}; // the key is taken away
    if (key == ReceiveOwnKey) return {}; // own frames come from the link's confirmations
    if (key == BitRateKey) {
        bool ok = false;
        const int rate = value.toInt(&ok);
        if (!ok) return QStringLiteral("Invalid bit rate %1").arg(value.toString());
        return QString::fromStdString(Bit_rate_refusal(rate));
    }
    const auto named = std::find_if(std::begin(Missing_features), std::end(Missing_features),
        [key](const Missing_feature& m) { return m.key == key; });
    if (named == std::end(Missing_features))
        return QStringLiteral("The RAVIK interface has no setting %1").arg(int(key));
    if (named->off_is_accepted && Is_off(value)) return {};
    return QStringLiteral("The RAVIK interface has no %1").arg(QLatin1String(named->what));
}

bool RavikCanBackend::applyBitRate(const QVariant& value)
{
    if (const QString refusal = Refusal(BitRateKey, value); !refusal.isEmpty()) {
        setError(refusal, ConfigurationError);
        return false;
    }
    if (const int32_t status = Ravdll().dll.Ravdll_set_bit_rate(link_, value.toInt());
        status != RAVDLL_STATUS_OK) {
        setError(QStringLiteral("Bit rate not set: %1").arg(Status_text(status)), ConfigurationError);
        return false;
    }
    return true;
}

// As Qt's own plugins: a device that is not connected keeps what it is given and
// connectDevice() fails on a value the interface cannot take, so that a program
// that listens for errors only from then on (canbusutil) hears it, and nothing
// goes out at settings nobody asked for. A running link keeps its settings.
void RavikCanBackend::setConfigurationParameter(ConfigurationKey key, const QVariant& value)
{
    if (const QString refusal = Refusal(key, value); !refusal.isEmpty()) {
        setError(refusal, ConfigurationError);
        if (!link_started_) QCanBusDevice::setConfigurationParameter(key, value);
        return;
    }
    if (key == BitRateKey && link_started_ && !applyBitRate(value)) return;
    if (key == ReceiveOwnKey && link_started_) {
        // Own frames come from the link's confirmations from now on.
        receive_own_ = Is_on(value);
        std::lock_guard guard(pending_lock_);
        own_frames_ = receive_own_;
    }
    QCanBusDevice::setConfigurationParameter(key, value);
}

// Accepts a frame into the queues without sending it. Frames written while connecting wait for
// handleCode to start sending. A timer that is already active is left alone, so new writes do not
// cut short a retry pause.
bool RavikCanBackend::writeFrame(const QCanBusFrame& frame)
{
    const CanBusDeviceState now = state();
    if (now != ConnectedState && now != ConnectingState) {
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
    // Qt's queue is a suffix of ours: clear() may have emptied it.
    while (outgoing_.size() > size_t(framesToWrite())) outgoing_.pop_front();
    // Both queues must grow and shrink together, since handOver removes one head from each.
    enqueueOutgoingFrame(frame);
    outgoing_.push_back(frame);
    // Handed over from the event loop, several writes at a time.
    if (now == ConnectedState && !send_timer_.isActive()) send_timer_.start(0);
    return true;
}

RavikCanBackend::Hand_over RavikCanBackend::handOver(const QCanBusFrame& frame)
{
    const QByteArray payload = frame.payload();
    uint8_t data[8] = {}; // a remote frame sends its length, not its bytes
    if (frame.frameType() == QCanBusFrame::DataFrame) std::copy(payload.begin(), payload.end(), data);
    failed_status_ = Ravdll().dll.Ravdll_send_frame(
        link_, Identifier_value(frame), data, int32_t(payload.size()), nullptr);
    if (failed_status_ == RAVDLL_STATUS_OK) {
        outgoing_.pop_front();
        dequeueOutgoingFrame();
        return Hand_over::Taken;
    }
    return failed_status_ == RAVDLL_STATUS_QUEUE_FULL ? Hand_over::Full : Hand_over::Failed;
}

void RavikCanBackend::sendQueued()
{
    while (outgoing_.size() > size_t(framesToWrite())) outgoing_.pop_front();
    if (state() != ConnectedState) return;
    qint64 taken = 0;
    Hand_over result = Hand_over::Taken;
    while (!outgoing_.empty() && (result = handOver(outgoing_.front())) == Hand_over::Taken) ++taken;
    if (taken > 0) {
        pause_ = First_timer_pause;
        emit framesWritten(taken);
    }
    if (result == Hand_over::Full) {
        // The link frees room as the interface acknowledges: try again shortly.
        send_timer_.start(pause_);
        pause_ = std::min(2 * pause_, Last_timer_pause);
    } else if (result == Hand_over::Failed) {
        outgoing_.pop_front();
        dequeueOutgoingFrame();
        setError(QStringLiteral("Frame not queued: %1").arg(Status_text(failed_status_)), WriteError);
        if (!outgoing_.empty()) send_timer_.start(0);
    }
}

void RavikCanBackend::finishWriting()
{
    if (!link_started_) return;
    const auto deadline = Clock::now() + Finish_limit;
    {
        std::unique_lock lock(pending_lock_);
        if (!outgoing_.empty())
            link_changed_.wait_until(
                lock, std::min(deadline, connect_by_), [this] { return link_connected_ || link_lost_; });
        const bool connected = link_connected_ && !link_lost_;
        const int32_t lost = lost_code_;
        lock.unlock();
        if (!connected && !outgoing_.empty()) {
            // The event loop has ended: what it would have reported is reported here.
            reportLinkFailure(lost ? Code_text(lost) : noAnswerText());
            return;
        }
        if (!connected) return;
    }
    auto pause = std::chrono::duration_cast<Clock::duration>(First_pause);
    while (!outgoing_.empty() && Clock::now() < deadline) {
        const Hand_over result = handOver(outgoing_.front());
        if (result == Hand_over::Failed) {
            dropOutgoing(Status_text(failed_status_));
            return;
        }
        if (result == Hand_over::Taken) {
            pause = First_pause;
            continue;
        }
        std::unique_lock lock(pending_lock_);
        if (link_changed_.wait_for(lock, pause, [this] { return link_lost_; })) {
            const int32_t lost = lost_code_;
            lock.unlock();
            reportLinkFailure(Code_text(lost));
            return;
        }
        pause = std::min<Clock::duration>(2 * pause, Last_pause);
    }
    if (!outgoing_.empty()) dropOutgoing(QStringLiteral("the interface did not take them in time"));
    // What the library still holds goes out while the link stays up: until the
    // interface has acknowledged the last frame (counted by the link), or the link stops.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) Ravdll().dll.Ravdll_wait_sent(link_, int32_t(left.count()));
}

QString RavikCanBackend::noAnswerText() const
{
    return QStringLiteral("No answer from %1 within %2 s: the interface is silent or not a RAVIK")
        .arg(name_)
        .arg(Connect_limit.count());
}

void RavikCanBackend::reportLinkFailure(const QString& reason)
{
    setError(reason, ConnectionError);
    dropOutgoing(reason);
}

void RavikCanBackend::connectTimedOut()
{
    // The timer's event may come after the device has left the connecting state; then there is
    // nothing to give up.
    if (state() != ConnectingState) return;
    {
        std::lock_guard guard(pending_lock_);
        if (link_connected_ || link_lost_) return; // its notification is on its way
    }
    reportLinkFailure(noAnswerText());
    // Comes after the report, since endLink would otherwise have emptied the queue and the unsent
    // frames would go unmentioned.
    endLink();
    setState(UnconnectedState);
}

void RavikCanBackend::dropOutgoing(const QString& reason)
{
    // The count is taken before the queue is cleared. With three frames waiting the message begins
    // "3 frame(s) not sent".
    if (!reason.isEmpty() && !outgoing_.empty())
        setError(QStringLiteral("%1 frame(s) not sent: %2").arg(outgoing_.size()).arg(reason), WriteError);
    outgoing_.clear();
    while (hasOutgoingFrames()) dequeueOutgoingFrame(); // clear() refuses an unconnected device
}

QString RavikCanBackend::interpretErrorFrame(const QCanBusFrame&)
{
    return {}; // the interface delivers no error frames
}

// The interface's returns of the link's own frames are left out: own frames
// come from the confirmations, when ReceiveOwnKey asks for them.
void RAVDLL_CALL RavikCanBackend::On_received(void* context, const Ravdll_frame* frame)
{
    if (!context || !frame || (frame->flags & RAVDLL_FRAME_OWN)) return;
    // Copy now: the frame is valid only during this call.
    static_cast<RavikCanBackend*>(context)->takeFrame(
        Frame_from_record(frame->identifier, frame->data, frame->length, frame->timestamp), false);
}

void RAVDLL_CALL RavikCanBackend::On_confirmed(void* context, const Ravdll_frame* frame)
{
    if (!context || !frame) return;
    QCanBusFrame own = Frame_from_record(frame->identifier, frame->data, frame->length, 0);
    own.setLocalEcho(true);
    // When the interface took it, on the host's clock.
    own.setTimeStamp(QCanBusFrame::TimeStamp::fromMicroSeconds(frame->host_time_us));
    static_cast<RavikCanBackend*>(context)->takeFrame(own, true);
}

void RAVDLL_CALL RavikCanBackend::On_event(void* context, int32_t code)
{
    if (context) static_cast<RavikCanBackend*>(context)->takeCode(code);
}

void RavikCanBackend::takeFrame(const QCanBusFrame& frame, bool own)
{
    bool first;
    {
        std::lock_guard guard(pending_lock_);
        if (own && !own_frames_) return;
        first = pending_.isEmpty();
        pending_.append(frame);
    }
    if (first) QMetaObject::invokeMethod(this, "deliverFrames", Qt::QueuedConnection);
}

// The flags serve a thread blocked in finishWriting, while the queued entry serves the event loop.
// Both change under one lock, so a waiter sees `lost_code_` together with `link_lost_`.
void RavikCanBackend::takeCode(int32_t code)
{
    {
        std::lock_guard guard(pending_lock_);
        if (code == RAVDLL_CONNECTED) {
            link_connected_ = true;
        } else {
            link_lost_ = true;
            lost_code_ = code;
        }
        pending_codes_.push_back({code, generation_});
    }
    link_changed_.notify_all();
    QMetaObject::invokeMethod(this, "deliverCodes", Qt::QueuedConnection);
}

void RavikCanBackend::deliverFrames()
{
    QList<QCanBusFrame> frames;
    {
        std::lock_guard guard(pending_lock_);
        // The list is taken under the lock and delivered outside it, so slots run without holding
        // up the link thread.
        frames.swap(pending_);
    }
    if (!frames.isEmpty()) enqueueReceivedFrames(frames);
}

void RavikCanBackend::deliverCodes()
{
    std::deque<Pending_code> codes;
    {
        std::lock_guard guard(pending_lock_);
        // Takes all waiting codes in order of arrival. Each code posts its own call, so a later
        // one may find the queue empty and do nothing.
        codes.swap(pending_codes_);
    }
    for (const Pending_code& c : codes) handleCode(c.code, c.generation);
}

void RavikCanBackend::handleCode(int code, uint32_t generation)
{
    {
        std::lock_guard guard(pending_lock_);
        // The check is made for each code, because handling one can close the link and make the
        // rest of the batch obsolete.
        if (generation != generation_ || !link_started_) return; // from a link since closed
    }
    if (code == RAVDLL_CONNECTED) {
        if (state() == ConnectingState) {
            // The state must change first, as sendQueued returns at once unless the device is
            // connected.
            setState(ConnectedState);
            sendQueued(); // what was written while connecting
        }
        return;
    }
    // 5 or 10: the library has stopped the link itself.
    deliverFrames();
    // Frames received before the loss were delivered just above, because endLink clears them.
    // Unsent frames are reported here for the same reason, and the state changes last, when the
    // claim is free and the device can be opened again.
    reportLinkFailure(Code_text(code));
    endLink();
    setState(UnconnectedState);
}

} // namespace ravik::qtcanbus
