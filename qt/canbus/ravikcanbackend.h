// QCanBusDevice for the RAVIK interface, on RAVDLL's exports.
#pragma once

#include "queue_drain.h"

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
    explicit RavikCanBackend(int index, QObject* parent = nullptr);
    // Frames still waiting to go out are sent first (for at most Finish_limit).
    ~RavikCanBackend() override;

    // Interface names: "ravik<index>".
    static int Index_of(const QString& name); // -1 when not such a name
    static QList<QCanBusDeviceInfo> interfaces(QString* errorMessage);

    bool open() override;
    void close() override;
    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override;
    bool writeFrame(const QCanBusFrame& frame) override;
    QString interpretErrorFrame(const QCanBusFrame& frame) override;
    QCanBusDeviceInfo deviceInfo() const override;

    // Called on the library's link thread, under the binding's lock.
    void takeFrame(const QCanBusFrame& frame);
    void takeCode(int32_t code);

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

    const int index_;
    bool link_started_ = false;
    ravik::ravdll_client::Queue_drain::Clock::time_point
        connect_by_ {}; // the connect limit of the running link
    // The frames of Qt's outgoing queue, in the same order: Qt's queue cannot be
    // looked at without taking its head, and a refused frame must stay first.
    std::deque<QCanBusFrame> outgoing_;
    QTimer send_timer_;    // retries while the library's queue is full
    QTimer connect_timer_; // gives up on an interface that does not answer
    std::chrono::milliseconds pause_ {0};
    ravik::ravdll_client::Queue_drain drain_; // the frames handed over that the library may still hold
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
    bool link_connected_ = false; // code 0 seen on this link (link thread's view)
    bool link_lost_ = false;      // code 5 or 10 seen on this link
    int32_t lost_code_ = 0;       // which of them
};

} // namespace ravik::qtcanbus
