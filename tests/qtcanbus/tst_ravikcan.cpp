// The ravikcan plugin as a Qt program sees it, against the simulated interface.
#include "ravik_sim.h"
#include "link_fault_rows.h"
#include "sim_environment.h"

#include <QtCore/QCoreApplication>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>
#include <vector>

// Drives the plugin through Qt's public CAN bus classes inside the test process, where the
// simulated interface can be set up and inspected directly. The slots depend on their order: those
// before connects() need interfaces that nobody has opened, connects() brings up device_ and
// peer_, and the slots up to disconnectStopsTheLink() share these two. The later slots each create
// a device of their own, and those that need a fault or a slow link set it, reset the simulation
// and put it back at their end. Results that arrive through the event loop are awaited with the
// QTRY macros.
class tst_RavikCan : public QObject {
    Q_OBJECT

private:
    // Null until connects() has run and again after disconnectStopsTheLink(); loopback() checks
    // for null first, in case the connection was never made.
    std::unique_ptr<QCanBusDevice> device_; // connected once: each connect waits two seconds
    std::unique_ptr<QCanBusDevice> peer_;   // on the second interface, on the same CAN bus

    // Takes ownership of the raw pointer the factory returns. A refused name gives null and a
    // logged reason, so callers verify the pointer before using it.
    static std::unique_ptr<QCanBusDevice> Create(const QString& name)
    {
        QString error;
        std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice("ravikcan", name, &error));
        if (!device) qWarning() << error;
        return device;
    }

    // What the host has written to the first interface. The call without a buffer yields the
    // number of bytes to make room for; the second call copies them, and its result sets the final
    // size.
    static std::vector<uint8_t> Host_written()
    {
        std::vector<uint8_t> bytes(ravik_sim_host_written(0, nullptr, 0));
        bytes.resize(ravik_sim_host_written(0, bytes.data(), bytes.size()));
        return bytes;
    }

    // Frame i carries i in its first four bytes.
    static QCanBusFrame Numbered(int i)
    {
        // Bytes 4 to 7 stay 5A as filler. For i = 300 (0x12C) the data begins 2C 01 00 00 and the
        // identifier is 0x100 + 44 = 0x12C. Identifiers stay within 0x100 to 0x1FF, thus standard
        // ones, and repeat after 256 frames, which is why the number travels in the data.
        QByteArray data(8, '\x5A');
        for (int b = 0; b < 4; ++b) data[b] = char((i >> (8 * b)) & 0xFF);
        return QCanBusFrame(0x100 + (i % 0x100), data);
    }

    // The reverse of Numbered(): E7 03 00 00 gives 999. A payload too short to hold a number gives
    // -1, which matches nothing in Sequence(), so such a frame fails the comparison instead of
    // being read past its end.
    static QList<int> Numbers(const QList<QCanBusFrame>& frames)
    {
        QList<int> numbers;
        for (const QCanBusFrame& f : frames) {
            const QByteArray p = f.payload();
            // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would
            // otherwise become negative and spoil the bits above it.
            numbers.append(p.size() < 4
                    ? -1
                    : int(uint8_t(p[0]) | uint8_t(p[1]) << 8 | uint8_t(p[2]) << 16 | uint8_t(p[3]) << 24));
        }
        return numbers;
    }

    // The numbers 0 to count - 1. Comparing a whole list with it detects lost, repeated and
    // swapped frames in one step.
    static QList<int> Sequence(int count)
    {
        QList<int> numbers;
        for (int i = 0; i < count; ++i) numbers.append(i);
        return numbers;
    }

    // One framesWritten signal can report several frames, with their number as its argument.
    // Adding up the arguments gives the frames written; counting the signals would not.
    static qint64 Sum(const QSignalSpy& written)
    {
        qint64 sum = 0;
        for (const QList<QVariant>& call : written) sum += call.at(0).toLongLong();
        return sum;
    }

    // True when the bytes of part appear next to each other and in this order; anything may stand
    // before or after them.
    static bool Contains(const std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> part)
    {
        return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
    }

private slots:
    void initTestCase()
    {
        // Two interfaces on one CAN bus: what one device sends, the other receives.
        test_support::Set_sim_variables({{"RAVIK_SIM_DEVICES", "2"}, {"RAVIK_SIM_BUS", "1"}});
        // The reset follows the change of variables, here and wherever a later test changes the
        // simulation's settings.
        ravik_sim_reset();
    }

    void pluginIsListed()
    {
        QVERIFY(QCanBus::instance()->plugins().contains("ravikcan"));
        QString error;
        const QList<QCanBusDeviceInfo> devices = QCanBus::instance()->availableDevices("ravikcan", &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Two, as set in initTestCase(). Listing needs no open device, and the name's index counts
        // from 0.
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].plugin(), QString("ravikcan"));
        QCOMPARE(devices[0].name(), QString("ravik0"));
        QCOMPARE(devices[0].description(), QString("RAVIK USB-CAN A"));
        QCOMPARE(devices[0].serialNumber(), QString("RVK0000A"));
        QCOMPARE(devices[1].name(), QString("ravik1"));
        QCOMPARE(devices[1].serialNumber(), QString("RVK0000B"));
    }

    void unknownNamesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        // Each row breaks the two accepted forms, "ravik" with an index or "serial:" with a serial
        // number, in one way.
        QTest::newRow("other plugin's name") << "can0";
        QTest::newRow("no index") << "ravik";
        QTest::newRow("negative") << "ravik-1";
        QTest::newRow("trailing text") << "ravik0x";
        QTest::newRow("empty serial number") << "serial:";
    }

    void unknownNamesAreRefused()
    {
        QFETCH(QString, name);
        QString error;
        QVERIFY(!QCanBus::instance()->createDevice("ravikcan", name, &error));
        // The name is searched with its quotation marks; without them, the row "ravik" would be
        // satisfied by that word anywhere in the message.
        QVERIFY(error.contains('"' + name + '"'));
    }

    void writeBeforeConnectedFails()
    {
        auto device = Create("ravik0");
        QVERIFY(device);
        // The frame itself is valid, so the missing connection is the sole ground for the refusal.
        // That is an OperationError, unlike the WriteError an unsendable frame gets on a connected
        // device.
        QVERIFY(!device->writeFrame(QCanBusFrame(0x123, "ab")));
        QCOMPARE(device->error(), QCanBusDevice::OperationError);
    }

    // As Qt's own plugins: an unconnected device keeps a value the interface cannot
    // take, and connectDevice() fails on it, with nothing sent to the interface.
    void refusedSettingFailsTheConnection_data()
    {
        // The key is carried as a plain int and turned back into the enumeration in the test.
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("bit rate 10000")
            << int(QCanBusDevice::BitRateKey) << QVariant(10000)
            << "bit rate 10000 cannot be made: the nearest the interface makes is 12500 bit/s, more than 1 % away";
        QTest::newRow("bit rate 2000000")
            << int(QCanBusDevice::BitRateKey) << QVariant(2000000)
            << "bit rate 2000000 cannot be made: classic CAN runs at 10000 to 1000000 bit/s; "
               "the nearest the interface makes is 1000000 bit/s";
        QTest::newRow("loopback on") << int(QCanBusDevice::LoopbackKey) << QVariant(true)
                                     << "The RAVIK interface has no local loopback (LoopbackKey)";
        QTest::newRow("data bit rate") << int(QCanBusDevice::DataBitRateKey) << QVariant(2000000)
                                       << "The RAVIK interface has no CAN FD data bit rate (DataBitRateKey)";
    }

    void refusedSettingFailsTheConnection()
    {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        const auto k = QCanBusDevice::ConfigurationKey(key);
        auto device = Create("ravik0");
        QVERIFY(device);
        device->setConfigurationParameter(k, value);
        // The value can be read back although the interface cannot take it. On a connected device
        // the same setting is refused at once and the former value stays, as settings() checks.
        QCOMPARE(device->configurationParameter(k), value);
        // Created after the setting was made, so it counts the errors of connectDevice() alone.
        QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
        // The failure is immediate, with no event loop involved; the state and the error can
        // therefore be checked without waiting.
        QVERIFY(!device->connectDevice());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
        QCOMPARE(device->errorString(), text);
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
        QCOMPARE(ravik_sim_is_open(0), 0);
        // Needs this slot to stand before connects(), which writes to the same interface.
        QVERIFY(Host_written().empty());
    }

    // Several devices in one process, each on its own interface; the second chosen by serial number.
    void connects()
    {
        device_ = Create("ravik0");
        QVERIFY(device_);
        // Both settings are made before connecting; the bit rate's registers are then looked for
        // behind the connect command below.
        device_->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
        device_->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
        QCOMPARE(device_->error(), QCanBusDevice::NoError);
        QVERIFY(device_->connectDevice());
        // connectDevice() returning true means only that the attempt has begun. The connected
        // state is reached later, from the event loop.
        QCOMPARE(device_->state(), QCanBusDevice::ConnectingState);
        peer_ = Create("serial:RVK0000B");
        QVERIFY(peer_);
        // Started while the first device is still connecting, so the two waits overlap and both
        // links come up side by side.
        QVERIFY(peer_->connectDevice());
        QTRY_COMPARE_WITH_TIMEOUT(peer_->state(), QCanBusDevice::ConnectedState, 15000);
        // The device was named by serial number; its information shows that this led to the second
        // interface and not just to the next free one.
        QCOMPARE(peer_->deviceInfo().serialNumber(), QString("RVK0000B"));
        QCOMPARE(peer_->deviceInfo().description(), QString("RAVIK USB-CAN B"));
        QTRY_COMPARE_WITH_TIMEOUT(device_->state(), QCanBusDevice::ConnectedState, 15000);
        // The counterpart is in disconnectStopsTheLink(), which expects the value to be 0 once the
        // interface is closed.
        QCOMPARE(ravik_sim_lines(0), 3);
        // The connect command, then the bit-rate registers of 500000 bit/s.
        QTRY_VERIFY(Contains(Host_written(), {0xAC, 0x00, 0xAD, 0xAC, 0x06, 0x09, 0x80, 0x40, 0xAD}));
        QCOMPARE(device_->deviceInfo().description(), QString("RAVIK USB-CAN A"));
        QCOMPARE(device_->deviceInfo().serialNumber(), QString("RVK0000A"));
    }

    void loopback_data()
    {
        QTest::addColumn<QCanBusFrame>("frame");
        auto make = [](quint32 id, QByteArray data, bool extended, bool remote) {
            QCanBusFrame f(id, data);
            f.setExtendedFrameFormat(extended);
            // Set on request only: a frame made from an identifier and data is a data frame to
            // begin with.
            if (remote) f.setFrameType(QCanBusFrame::RemoteRequestFrame);
            return f;
        };
        QTest::newRow("standard") << make(0x123, QByteArray::fromHex("1122"), false, false);
        // The data contains AC and AD, the same bytes that begin and end each write to the
        // interface, so it shows that they pass as data without cutting the frame short.
        QTest::newRow("standard, 8 bytes")
            << make(0x7FF, QByteArray::fromHex("acadae0102030405"), false, false);
        QTest::newRow("standard, empty") << make(0x000, QByteArray(), false, false);
        QTest::newRow("extended") << make(0x1FFCABCD, QByteArray::fromHex("a1b2c3"), true, false);
        // An identifier of 5 would fit a standard frame as well; the row checks that the extended
        // format survives and is not derived from the size of the number.
        QTest::newRow("extended, small id") << make(0x5, QByteArray::fromHex("ff"), true, false);
        // For a remote frame the payload stands for the requested length alone, here 4.
        QTest::newRow("remote standard") << make(0x456, QByteArray(4, '\0'), false, true);
        QTest::newRow("remote extended") << make(0x18DAF110, QByteArray(), true, true);
    }

    // The peer receives the frame; the sender, with ReceiveOwnKey, its own frame at the
    // interface's acknowledgement (the interface's return of it is left out).
    void loopback()
    {
        QFETCH(QCanBusFrame, frame);
        QVERIFY(device_ && device_->state() == QCanBusDevice::ConnectedState);
        QSignalSpy received(peer_.get(), &QCanBusDevice::framesReceived);
        QSignalSpy written(device_.get(), &QCanBusDevice::framesWritten);
        QVERIFY(device_->writeFrame(frame));
        // Waits for both sides, as the peer's frame and the sender's confirmation arrive
        // independently and in no fixed order.
        QTRY_VERIFY_WITH_TIMEOUT(peer_->framesAvailable() > 0 && device_->framesAvailable() > 0, 10000);
        QVERIFY(received.count() >= 1);
        QCOMPARE(written.count(), 1);
        const QCanBusFrame own = device_->readFrame();
        QVERIFY(own.hasLocalEcho());
        QCOMPARE(own.frameId(), frame.frameId());
        QCOMPARE(own.payload().size(), frame.payload().size());
        // A second copy would come a little later than the first, so its absence can be judged
        // only after a pause.
        QTest::qWait(50);
        QCOMPARE(device_->framesAvailable(), 0); // once
        const QCanBusFrame got = peer_->readFrame();
        QVERIFY(!got.hasLocalEcho());
        QCOMPARE(got.frameId(), frame.frameId());
        QCOMPARE(got.hasExtendedFrameFormat(), frame.hasExtendedFrameFormat());
        QCOMPARE(got.frameType(), frame.frameType());
        QCOMPARE(got.payload().size(), frame.payload().size());
        // A remote frame carries no data, so its size, compared above, is all that has to agree.
        if (frame.frameType() == QCanBusFrame::DataFrame) QCOMPARE(got.payload(), frame.payload());
        // The interface's clock in ms since it started, not the host's epoch.
        QVERIFY(got.timeStamp().seconds() < 24 * 3600);
        // The interface counts whole milliseconds, so the microseconds must be a multiple of 1000.
        QVERIFY(got.timeStamp().microSeconds() % 1000 == 0);
        QCOMPARE(peer_->framesAvailable(), 0);
        // The peer asks for no own frames: none, though its interface returns what it sends.
        QVERIFY(peer_->writeFrame(frame));
        // Now the other direction: device_ receives the peer's frame as a foreign one, without the
        // echo mark. Both queues have to be empty again at the end, because the next row uses the
        // same two devices.
        QTRY_VERIFY_WITH_TIMEOUT(device_->framesAvailable() > 0, 10000);
        QVERIFY(!device_->readFrame().hasLocalEcho());
        QTest::qWait(100);
        QCOMPARE(peer_->framesAvailable(), 0);
    }

    void unsendableFramesAreRefused_data()
    {
        QTest::addColumn<QCanBusFrame>("frame");
        QCanBusFrame error(QCanBusFrame::ErrorFrame);
        // 12 bytes are more than the 8 a classic CAN frame can hold.
        QCanBusFrame fd(0x10, QByteArray(12, 'x'));
        QCanBusFrame long_standard(0x800, QByteArray("a"));
        // Must come after the constructor, which marks a frame with an identifier above 0x7FF as
        // extended; such a frame could be sent.
        long_standard.setExtendedFrameFormat(false); // 0x800 does not fit 11 bits
        QTest::newRow("error frame") << error;
        QTest::newRow("CAN FD") << fd;
        QTest::newRow("standard id above 0x7FF") << long_standard;
    }

    void unsendableFramesAreRefused()
    {
        QFETCH(QCanBusFrame, frame);
        // Refused directly by writeFrame() on a working connection, so nothing of it enters the
        // queue.
        QVERIFY(!device_->writeFrame(frame));
        QCOMPARE(device_->error(), QCanBusDevice::WriteError);
    }

    void aSecondDeviceOnAnOpenInterfaceIsRefused()
    {
        // Covers both ways of naming: the index leads to the interface device_ holds, the serial
        // number to the one peer_ holds.
        for (const char* name : {"ravik0", "serial:RVK0000B"}) {
            auto other = Create(name);
            QVERIFY(other);
            QVERIFY(!other->connectDevice());
            QCOMPARE(other->error(), QCanBusDevice::ConnectionError);
            QVERIFY2(other->errorString().contains("in use"), qPrintable(other->errorString()));
            QCOMPARE(other->state(), QCanBusDevice::UnconnectedState);
        }
        // The refused attempts must not disturb the connections that own the interfaces.
        QCOMPARE(device_->state(), QCanBusDevice::ConnectedState);
        QCOMPARE(peer_->state(), QCanBusDevice::ConnectedState);
    }

    // What the interface already does is accepted (no own frames, no loopback, no CAN FD,
    // no error frames); only what it cannot do is an error.
    void settings_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");
        const QVariant off(false);
        const QVariant on(true);
        // The order of the rows has an effect, as they act on one connected device: this one turns
        // own frames on and a later row turns them off, so that is how the setting is left for the
        // tests that follow.
        QTest::newRow("receive own frames on") << int(QCanBusDevice::ReceiveOwnKey) << on << true;
        QTest::newRow("loopback on") << int(QCanBusDevice::LoopbackKey) << on << false;
        QTest::newRow("CAN FD on") << int(QCanBusDevice::CanFdKey) << on << false;
        QTest::newRow("error frames")
            << int(QCanBusDevice::ErrorFilterKey)
            << QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)) << false;
        QTest::newRow("data bit rate") << int(QCanBusDevice::DataBitRateKey) << QVariant(2000000) << false;
        // The list holds one default filter. It is not an empty list, which would ask for no
        // filtering.
        QTest::newRow("hardware filter") << int(QCanBusDevice::RawFilterKey)
                                         << QVariant::fromValue(QList<QCanBusDevice::Filter> {{}}) << false;
        // The bit-rate rule every front end shares: 10 kbit/s to 1 Mbit/s, made within 1 %.
        QTest::newRow("bit rate 10000") << int(QCanBusDevice::BitRateKey) << QVariant(10000) << false;
        // Inside the range, but refused because the interface makes no rate within 1 % of it;
        // 2000000 in the next row fails on the range.
        QTest::newRow("bit rate 490000") << int(QCanBusDevice::BitRateKey) << QVariant(490000) << false;
        QTest::newRow("bit rate 2000000") << int(QCanBusDevice::BitRateKey) << QVariant(2000000) << false;
        // Accepted without having to be met exactly: a rate from 94050 to 95950 bit/s is within 1
        // %.
        QTest::newRow("bit rate 95000") << int(QCanBusDevice::BitRateKey) << QVariant(95000) << true;
        QTest::newRow("bit rate 1000000") << int(QCanBusDevice::BitRateKey) << QVariant(1000000) << true;
        QTest::newRow("receive own frames off") << int(QCanBusDevice::ReceiveOwnKey) << off << true;
        QTest::newRow("loopback off") << int(QCanBusDevice::LoopbackKey) << off << true;
        QTest::newRow("CAN FD off") << int(QCanBusDevice::CanFdKey) << off << true;
        QTest::newRow("no error frames") << int(QCanBusDevice::ErrorFilterKey) << off << true;
        // The absence of error frames can be written as false or as an empty set of flags; both
        // forms must be accepted.
        QTest::newRow("no error frames, as flags")
            << int(QCanBusDevice::ErrorFilterKey) << QVariant::fromValue(QCanBusFrame::FrameErrors()) << true;
    }

    void settings()
    {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);
        const auto k = QCanBusDevice::ConfigurationKey(key);
        // Kept to show further down that a refused value leaves the earlier one in force.
        const QVariant before = device_->configurationParameter(k);
        QSignalSpy errors(device_.get(), &QCanBusDevice::errorOccurred);
        device_->setConfigurationParameter(k, value);
        // The spy sees just this one call: an accepted value must raise no error, a refused one
        // exactly one.
        QCOMPARE(errors.count(), accepted ? 0 : 1);
        if (!accepted) QCOMPARE(device_->error(), QCanBusDevice::ConfigurationError);
        if (!accepted && k == QCanBusDevice::BitRateKey)
            QVERIFY2(device_->errorString().contains("the nearest the interface makes is"),
                qPrintable(device_->errorString()));
        QCOMPARE(device_->configurationParameter(k), accepted ? value : before);
        // Even a refused setting must not cost the connection.
        QCOMPARE(device_->state(), QCanBusDevice::ConnectedState);
    }

    void manyWritesInARowAllGoOutInOrder()
    {
        constexpr int count = 1000;
        // Has to be set again, because the last row of settings() for this key turned it off.
        device_->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true); // confirmed, in order
        QSignalSpy written(device_.get(), &QCanBusDevice::framesWritten);
        QSignalSpy errors(device_.get(), &QCanBusDevice::errorOccurred);
        // writeFrame() only queues here. No event loop runs between these calls, so none of the
        // 1000 frames can leave before the count below is checked.
        for (int i = 0; i < count; ++i) QVERIFY(device_->writeFrame(Numbered(i)));
        QCOMPARE(device_->framesToWrite(), qint64(count)); // handed over from the event loop
        // Runs the event loop itself until the queue has been written, or gives up after 30 s.
        QVERIFY(device_->waitForFramesWritten(30000));
        QCOMPARE(device_->framesToWrite(), qint64(0));
        QList<QCanBusFrame> got;
        // The condition is evaluated again at each poll: it first appends whatever has arrived and
        // then compares the total, so frames from earlier polls are kept.
        QTRY_VERIFY_WITH_TIMEOUT((got += device_->readAllFrames(), got.size() >= count), 30000);
        // Own frames are delivered on confirmation, so the sequence 0 to 999 shows that the
        // interface confirmed all of them in the order written.
        QCOMPARE(Numbers(got), Sequence(count));
        QCOMPARE(Sum(written), qint64(count));
        QCOMPARE(device_->framesToWrite(), qint64(0));
        QCOMPARE(errors.count(), 0);
    }

    void disconnectStopsTheLink()
    {
        peer_->disconnectDevice();
        // Checked without waiting: the interface is already closed when disconnectDevice()
        // returns.
        QCOMPARE(ravik_sim_is_open(1), 0);
        peer_.reset();
        device_->disconnectDevice();
        QTRY_COMPARE(device_->state(), QCanBusDevice::UnconnectedState);
        QCOMPARE(ravik_sim_is_open(0), 0);
        QCOMPARE(ravik_sim_lines(0), 0);
        // Both devices are given up here because the tests from here on open ravik0 themselves,
        // and an interface can be held by one device at a time.
        device_.reset();
    }

    void wrongFirmwareEndsInError()
    {
        test_support::Set_sim_variables({{"RAVIK_SIM_FAULT", "version=0104"}});
        ravik_sim_reset();
        auto device = Create("ravik0");
        QVERIFY(device);
        QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
        // Succeeds despite the fault: the firmware version is known only after the interface has
        // answered, so the error comes later through the event loop.
        QVERIFY(device->connectDevice());
        // The device is connecting at this point, so reaching the unconnected state means that the
        // attempt has ended and not that it has yet to begin.
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), QCanBusDevice::UnconnectedState, 15000);
        QCOMPARE(device->error(), QCanBusDevice::ConnectionError);
        QVERIFY(device->errorString().contains("wrong firmware"));
        // The failure is reported once, although it ends the link and changes the state as well.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(ravik_sim_is_open(0), 0);
        // Nothing holds the link now: a healthy interface connects again.
        test_support::Set_sim_variables({});
        ravik_sim_reset();
        // The same device object is used again, which shows that a failed attempt leaves nothing
        // behind that would block the next.
        QVERIFY(device->connectDevice());
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), QCanBusDevice::ConnectedState, 15000);
        device->disconnectDevice();
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    }

    // Frames written while connecting cannot go out when the link does not come up:
    // the connection error with its reason, then a write error for the frames.
    void linkThatDoesNotComeUpReportsWhy_data()
    {
        Add_link_fault_rows();
    }

    void linkThatDoesNotComeUpReportsWhy()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        test_support::Set_sim_variables({{"RAVIK_SIM_FAULT", fault.toStdString()}});
        ravik_sim_reset();
        auto device = Create("ravik0");
        QVERIFY(device);
        QList<QPair<QCanBusDevice::CanBusError, QString>> errors;
        // The text is stored at the moment of the signal. errorString() holds the latest error
        // only, so after the second signal the reason of the first would be gone; a QSignalSpy
        // would record the code without the text.
        connect(device.get(), &QCanBusDevice::errorOccurred, this, [&](QCanBusDevice::CanBusError e) {
            errors.append({e, device->errorString()});
        });
        QVERIFY(device->connectDevice());
        // Frames are accepted while the connection is being made and wait for its outcome, which
        // is a failure in both rows.
        QVERIFY(device->writeFrame(Numbered(1)));
        QVERIFY(device->writeFrame(Numbered(2)));
        // The silent interface is given up after 6 s, well inside this limit.
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), QCanBusDevice::UnconnectedState, 15000);
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0].first, QCanBusDevice::ConnectionError);
        QVERIFY2(errors[0].second.contains(reason, Qt::CaseInsensitive), qPrintable(errors[0].second));
        QCOMPARE(errors[1].first, QCanBusDevice::WriteError);
        // The two waiting frames share one write error that states their number.
        QVERIFY2(errors[1].second.startsWith("2 frame(s) not sent: "), qPrintable(errors[1].second));
        // Frames reported as not sent also leave the queue; they must not go out on a later
        // connection.
        QCOMPARE(device->framesToWrite(), qint64(0));
        QCOMPARE(ravik_sim_is_open(0), 0);
        test_support::Set_sim_variables({});
        ravik_sim_reset();
    }

    void slowLinkKeepsABacklogThatDrains()
    {
        // Acknowledgements come slowly: the library's queue fills.
        test_support::Set_sim_variables({{"RAVIK_SIM_BAUD", "9600"}});
        ravik_sim_reset();
        auto device = Create("ravik0");
        QVERIFY(device);
        device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
        QVERIFY(device->connectDevice());
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), QCanBusDevice::ConnectedState, 15000);
        constexpr int count = 120;
        QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
        QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
        for (int i = 0; i < count; ++i) QVERIFY(device->writeFrame(Numbered(i)));
        // Waits for the first confirmed frames only, so that the next line looks at the queue
        // while it is still draining.
        QTRY_VERIFY_WITH_TIMEOUT(Sum(written) > 0, 10000);
        QVERIFY(device->framesToWrite() > 0); // more than the library's queue holds
        QList<QCanBusFrame> got;
        // The long limit allows for the slow link. As above, each poll adds the new arrivals to
        // those already collected.
        QTRY_VERIFY_WITH_TIMEOUT((got += device->readAllFrames(), got.size() >= count), 60000);
        // Passing through two queues, the device's own and the library's, must neither lose a
        // frame nor change the order.
        QCOMPARE(Numbers(got), Sequence(count));
        QCOMPARE(Sum(written), qint64(count));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
        device->disconnectDevice();
        test_support::Set_sim_variables({});
        ravik_sim_reset();
    }

    void writesWhileConnectingGoOutOnConnect()
    {
        auto device = Create("ravik0");
        QVERIFY(device);
        device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
        QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
        QVERIFY(device->connectDevice());
        QCOMPARE(device->state(), QCanBusDevice::ConnectingState);
        // Written before the link exists: the frames count as waiting, and none may be reported as
        // written yet.
        for (int i = 0; i < 3; ++i) QVERIFY(device->writeFrame(Numbered(i)));
        QCOMPARE(device->framesToWrite(), qint64(3));
        QCOMPARE(written.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), QCanBusDevice::ConnectedState, 15000);
        QList<QCanBusFrame> got;
        QTRY_VERIFY_WITH_TIMEOUT((got += device->readAllFrames(), got.size() >= 3), 10000);
        // Once the link is up, the waiting frames go out by themselves, in the order they were
        // written.
        QCOMPARE(Numbers(got), Sequence(3));
        QCOMPARE(Sum(written), qint64(3));
        device->disconnectDevice();
    }

    void closingWhileConnectingDropsWaitingFrames()
    {
        auto device = Create("ravik0");
        QVERIFY(device);
        QVERIFY(device->connectDevice());
        QVERIFY(device->writeFrame(Numbered(7)));
        // An explicit disconnect discards what waits, whereas destroying the device, in the next
        // test, sends it first. The queue and the state are settled when the call returns.
        device->disconnectDevice();
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
        QCOMPARE(device->framesToWrite(), qint64(0));
        // After the disconnect the device is as good as never connected: a write is refused and
        // not queued for a later connection.
        QVERIFY(!device->writeFrame(Numbered(8)));
        QCOMPARE(device->error(), QCanBusDevice::OperationError);
    }

    // A program that writes and quits at once (canbusutil does) still gets its frame out.
    void destroyingWhileConnectingSendsWaitingFramesFirst()
    {
        ravik_sim_reset();
        auto device = Create("ravik0");
        QVERIFY(device);
        QVERIFY(device->connectDevice());
        QVERIFY(device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("a1b2"))));
        // The destructor has to do the whole work, bringing the link up, sending the frame and
        // closing, because the checks below follow at once and no event loop runs any more.
        device.reset();
        // 0x321 goes out as 21 03 00 00, then the data A1 B2. No other test here uses this
        // identifier, so the match can come from this frame alone.
        QVERIFY(Contains(Host_written(), {0xAC, 0x02, 0x21, 0x03, 0x00, 0x00, 0xA1, 0xB2, 0xAD}));
        QCOMPARE(ravik_sim_is_open(0), 0);
    }
};

// Runs the slots in their declared order with a QCoreApplication, whose event loop delivers the
// plugin's signals; no display is needed.
QTEST_GUILESS_MAIN(tst_RavikCan)
#include "tst_ravikcan.moc"
