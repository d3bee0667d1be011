// The "ravikcan" Qt CAN bus plugin.
#include "ravikcanbackend.h"

#include <QtCore/QObject>
#include <QtSerialBus/QCanBusFactory>

using ravik::qtcanbus::RavikCanBackend;

class RavikCanBusPlugin : public QObject, public QCanBusFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "plugin.json")
    Q_INTERFACES(QCanBusFactory)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString* errorMessage) const override
    {
        return RavikCanBackend::interfaces(errorMessage);
    }

    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override
    {
        const QString selector = RavikCanBackend::Selector_of(interfaceName);
        if (selector.isEmpty()) {
            if (errorMessage)
                *errorMessage = QStringLiteral(
                    "Unknown RAVIK interface \"%1\" (expected ravik0, ravik1, ... or serial:<serial number>)")
                                    .arg(interfaceName);
            return nullptr;
        }
        return new RavikCanBackend(interfaceName, selector);
    }
};

#include "plugin.moc"
