// QCanBusDevice for the RAVIK interface, on RAVDLL's exports.
#pragma once

#include <QtCore/QList>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusDeviceInfo>

#include <cstdint>
#include <mutex>

class RavikCanBackend : public QCanBusDevice {
    Q_OBJECT
public:
    explicit RavikCanBackend(int index, QObject* parent = nullptr);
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

private:
    void deliverFrames();
    void handleCode(int32_t code, uint32_t generation);
    bool applyBitRate(const QVariant& value);
    void endLink();

    const int index_;
    bool link_started_ = false;
    // Frames from the link thread waiting for the device's thread.
    std::mutex pending_lock_;
    QList<QCanBusFrame> pending_;
    uint32_t generation_ = 0; // per start, so notifications of an earlier link are ignored
};
