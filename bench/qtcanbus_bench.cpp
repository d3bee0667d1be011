// qtcanbus_bench: QCanBusDevice::writeFrame through the ravikcan plugin on the
// simulated interface at the real link speed (RAVIK_SIM_BAUD=500000).
//
//   qtcanbus_bench [--frames N]
//
// Writes N frames (default 10000) in a row right after connectDevice(), as
// canbusutil does, and reads them back from the simulated interface's
// loopback. Prints frames/s, refused writes and whether all came back in
// order. Needs QT_PLUGIN_PATH, LD_LIBRARY_PATH and RAVDLL_LIBRARY (the bench
// target sets them).
#include "exit_codes.h"
#include "options.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace ravik::tools;

int main(int argc, char** argv)
{
    // Settled before the device is created; an unset or empty value becomes 500000, one given by
    // the caller stays.
    qputenv("RAVIK_SIM_BAUD", qgetenv("RAVIK_SIM_BAUD").isEmpty() ? "500000" : qgetenv("RAVIK_SIM_BAUD"));
    QCoreApplication app(argc, argv);
    static constexpr Option Option_table[] = {
        {"frames", 0, "N", "how many frames to write (default 10000)"},
        {"help", 'h', nullptr, "this text"},
    };
    const std::string usage = "usage: qtcanbus_bench [--frames N]\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    // A result of 0 or more ends the program with that code; a negative one means go on.
    if (int rc = Parse_program_options("qtcanbus_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    int64_t frames = 10000;
    for (const Given_option& g : parsed.given) {
        if (!Parse_number(g.value, 1, 1000000, frames)) {
            std::fprintf(stderr, "qtcanbus_bench: --frames needs a number from 1\n%s", usage.c_str());
            return Exit_usage;
        }
    }
    if (!parsed.operands.empty()) {
        std::fprintf(stderr, "qtcanbus_bench: takes no operands\n%s", usage.c_str());
        return Exit_usage;
    }
    // The parsed range ends at 1000000, so the cast loses nothing.
    const int count = int(frames);
    std::printf(
        "Qt %s, ravikcan plugin, RAVIK_SIM_BAUD=%s\n", qVersion(), qgetenv("RAVIK_SIM_BAUD").constData());

    QString error;
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice("ravikcan", "ravik0", &error));
    if (!device) {
        std::fprintf(stderr, "qtcanbus_bench: %s\n", qPrintable(error));
        return 2;
    }
    if (!device->connectDevice()) {
        std::fprintf(stderr, "qtcanbus_bench: %s\n", qPrintable(device->errorString()));
        return 2;
    }
    int refused = 0;
    // Each frame carries its index in the first four bytes, least significant first, and the
    // identifiers cycle through 0x100 to 0x1FF. Frame 300 has identifier 0x12C and starts with 2C
    // 01 00 00.
    for (int i = 0; i < count; ++i) {
        QByteArray data(8, '\x5A');
        for (int b = 0; b < 4; ++b) data[b] = char((i >> (8 * b)) & 0xFF);
        if (!device->writeFrame(QCanBusFrame(0x100 + (i % 0x100), data))) ++refused;
    }
    QElapsedTimer clock;
    qint64 written = 0, written_ms = 0;
    int received = 0;
    bool in_order = true;
    // Attached after the writes, so the clock starts only if the connected state is signalled
    // later, from the event loop.
    QObject::connect(device.get(), &QCanBusDevice::stateChanged, [&](QCanBusDevice::CanBusDeviceState s) {
        if (s == QCanBusDevice::ConnectedState) clock.start(); // the frames go out from here on
    });
    // The signal may cover several frames, so the counts are summed; the time is taken when the
    // sum reaches the accepted writes.
    QObject::connect(device.get(), &QCanBusDevice::framesWritten, [&](qint64 n) {
        written += n;
        if (written == count - refused) written_ms = clock.elapsed();
    });
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame& f : device->readAllFrames()) {
            const QByteArray p = f.payload();
            // Rebuilds the index: 2C 01 00 00 gives 300. A payload under four bytes gives -1,
            // which matches no expected index.
            const int n = p.size() < 4
                ? -1
                : int(uint8_t(p[0]) | uint8_t(p[1]) << 8 | uint8_t(p[2]) << 16 | uint8_t(p[3]) << 24);
            // The count so far is also the next index expected, so a gap, a repeat or a refused
            // write clears the flag for good.
            in_order = in_order && n == received;
            ++received;
        }
        // Refused frames cannot come back, so the loop ends once the accepted number has arrived.
        if (received >= count - refused) app.quit();
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&](QCanBusDevice::CanBusError) {
        std::fprintf(stderr, "qtcanbus_bench: %s\n", qPrintable(device->errorString()));
    });
    // Without this limit a lost frame would leave the event loop waiting forever.
    QTimer::singleShot(120000, &app, &QCoreApplication::quit); // the run's upper bound
    app.exec();
    // The clock is invalid if the connected state never came; time and throughput then print as 0.
    const double seconds = clock.isValid() ? clock.elapsed() / 1000.0 : 0;
    std::printf("%d frames: %d refused, %d looped back, %s\n", count, refused, received,
        in_order && received == count ? "in order" : "NOT in order");
    std::printf("last frame taken by RAVDLL after %.2f s, last frame back after %.2f s (from connected)\n",
        written_ms / 1000.0, seconds);
    std::printf("throughput: %.0f frames/s\n", seconds > 0 ? received / seconds : 0.0);
    device->disconnectDevice();
    // Compared with the full count, so a single refused write also gives 1; failing to create or
    // connect the device gave 2 earlier.
    return refused == 0 && in_order && received == count ? 0 : 1;
}
