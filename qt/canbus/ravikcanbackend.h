// QCanBusDevice for the RAVIK interface, on a RAVDLL link of its own.
#pragma once

#include "ravdll.h"

#include <QtCore/QList>
#include <QtCore/QTimer>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusDeviceInfo>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace ravik::qtcanbus {

class RavikCanBackend : public QCanBusDevice {
    Q_OBJECT
public:
    // `selector` chooses the interface: "index:N" (named "ravikN") or "serial:S".
    RavikCanBackend(const QString& name, const QString& selector, QObject* parent = nullptr);
    // Frames still waiting to go out are sent first (for at most Finish_limit).
    ~RavikCanBackend() override;

    // Interface names: "ravik<index>" or "serial:<serial number>"; the selector of
    // the interface a name chooses, empty when it is not such a name.
    static QString Selector_of(const QString& name);
    static QList<QCanBusDeviceInfo> interfaces(QString* errorMessage);

    bool open() override;
    void close() override;
    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override;
    bool writeFrame(const QCanBusFrame& frame) override;
    QString interpretErrorFrame(const QCanBusFrame& frame) override;
    QCanBusDeviceInfo deviceInfo() const override;

    // The link's callbacks, on its thread; the device is their context.
    static void RAVDLL_CALL On_received(void* context, const Ravdll_frame* frame);
    static void RAVDLL_CALL On_confirmed(void* context, const Ravdll_frame* frame);
    static void RAVDLL_CALL On_event(void* context, int32_t code);

    static constexpr std::chrono::seconds Finish_limit {10};
    // An interface that has not answered the connect command by then is reported as not there.
    static constexpr std::chrono::seconds Connect_limit {6};

private:
    enum class Hand_over { Taken, Full, Failed };
    Hand_over handOver(const QCanBusFrame& frame);
    void sendQueued();
    void finishWriting();
    // Reports the frames still waiting as not sent (WriteError), then drops them.
    void dropOutgoing(const QString& reason = {});
    // The link did not come up or went down: ConnectionError with the reason,
    // WriteError for the frames that cannot go out.
    void reportLinkFailure(const QString& reason);
    void connectTimedOut();
    QString noAnswerText() const;
    // Queued from the link thread by name and without arguments: what they hand
    // over travels under `pending_lock_`, not inside Qt's event.
    Q_INVOKABLE void deliverFrames();
    Q_INVOKABLE void deliverCodes();
    void handleCode(int code, uint32_t generation);
    // Why the interface cannot take `value` for `key` (the shared bit-rate rule for
    // the bit rate), empty when it can.
    static QString Refusal(ConfigurationKey key, const QVariant& value);
    bool applyBitRate(const QVariant& value);
    void endLink();

    void takeFrame(const QCanBusFrame& frame, bool own);
    void takeCode(int32_t code);

    using Clock = std::chrono::steady_clock;
    const QString name_;
    const QString selector_;
    QString description_; // as the interface was listed when the device opened
    QString serial_;
    Ravdll_link link_ = 0; // while started
    bool link_started_ = false;
    bool receive_own_ = false; // the link's confirmations come back as own frames (ReceiveOwnKey)
    Clock::time_point connect_by_ {}; // the connect limit of the running link
    // The frames of Qt's outgoing queue, in the same order: Qt's queue cannot be
    // looked at without taking its head, and a refused frame must stay first.
    std::deque<QCanBusFrame> outgoing_;
    QTimer send_timer_;    // retries while the library's queue is full
    QTimer connect_timer_; // gives up on an interface that does not answer
    std::chrono::milliseconds pause_ {0};
    int32_t failed_status_ = RAVDLL_STATUS_OK; // why the last hand-over was refused
    // Frames and codes from the link thread waiting for the device's thread.
    std::mutex pending_lock_;
    std::condition_variable link_changed_;
    QList<QCanBusFrame> pending_;
    struct Pending_code {
        int32_t code;
        uint32_t generation;
    };
    std::deque<Pending_code> pending_codes_;
    uint32_t generation_ = 0;     // per start, so notifications of an earlier link are ignored
    bool own_frames_ = false;     // receive_own_ as the link thread reads it
    bool link_connected_ = false; // code 0 seen on this link (link thread's view)
    bool link_lost_ = false;      // code 5 or 10 seen on this link
    int32_t lost_code_ = 0;       // which of them
};

} // namespace ravik::qtcanbus
