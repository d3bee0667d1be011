// The "ravikcan" Qt CAN bus plugin.
#include "ravikcanbackend.h"

#include <QtCore/QObject>
#include <QtSerialBus/QCanBusFactory>

using ravik::qtcanbus::RavikCanBackend;

// Connects Qt's plugin loader to RavikCanBackend: Qt finds the factory through the metadata, lists
// the interfaces, and asks for a device by name.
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
        const int index = RavikCanBackend::Index_of(interfaceName);
        // A negative index means an unknown name. The caller may pass no place for the error text,
        // but gets null either way.
        if (index < 0) {
            if (errorMessage)
                *errorMessage =
                    QStringLiteral("Unknown RAVIK interface \"%1\" (expected ravik0, ravik1, ...)")
                        .arg(interfaceName);
            return nullptr;
        }
        // Created without a parent, so the caller must see to its deletion.
        return new RavikCanBackend(index);
    }
};

#include "plugin.moc"
