// Qt's own canbusutil with the ravikcan plugin, against the simulated interface
// (each canbusutil process loads its own simulated driver).
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include "link_fault_rows.h"
#include "sim_environment.h"

// Runs the real canbusutil as a child process, once for each case, and judges it by its exit code,
// its output and the log its simulated driver writes. Start() launches the program with the
// simulator's settings in the child's environment. Once the process has finished, Writes() reads
// the bytes sent to the interface back from the log. Slots ending in _data supply the rows for the
// slot of the same name. The child shares nothing with the test but environment, pipes and log
// file, so a log is read only after waitForFinished().
class tst_Canbusutil : public QObject {
    Q_OBJECT

private:
    // Path of the program, taken from the environment; when it is empty or names no existing file,
    // initTestCase() skips the whole run.
    QString program_ = qEnvironmentVariable("RAVIK_CANBUSUTIL");
    // Holds the log files and is deleted with the test object.
    QTemporaryDir dir_;

    // The sanitizer runtime an uninstrumented program needs before it loads an instrumented plugin.
    void Start(QProcess& process, const QStringList& arguments, const QString& log,
        const QStringList& extra_environment = {})
    {
        // A copy of the test's own environment: what is inserted below reaches the child only, so
        // one case's settings cannot leak into the next.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("RAVIK_SIM_LOG", log);
        const QString preload = qEnvironmentVariable("RAVIK_TOOL_PRELOAD");
        if (!preload.isEmpty()) env.insert("LD_PRELOAD", preload);
        // Each pair is split at its first '=' only, since a value may contain more of them:
        // "RAVIK_SIM_FAULT=version=0104" sets RAVIK_SIM_FAULT to "version=0104".
        for (const QString& pair : extra_environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        // Kept apart so that listsTheInterfaces() can demand an empty error output; the other
        // tests join both channels themselves.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program_, arguments);
    }

    // The bytes of each FT_Write call in the log, as hex text in the order written. A log that
    // cannot be opened gives an empty list, the same result as a log without writes.
    static QStringList Writes(const QString& log)
    {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList writes;
        // Cuts the line at its first '=', then drops the first two space-separated fields, the
        // call's name and the one after it, so that just the hex bytes stay.
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.startsWith("FT_Write "))
                writes.append(QString::fromLatin1(line.split('=')[0]).section(' ', 2).trimmed());
        return writes;
    }

private slots:
    void initTestCase()
    {
        test_support::Clear_sim_variables(); // each run's settings are its own
        // A skip in initTestCase() skips all the tests of the class, so a machine without the
        // program reports a skip and not a failure.
        if (program_.isEmpty() || !QFile::exists(program_)) QSKIP("canbusutil is not installed");
        QVERIFY(dir_.isValid());
    }

    void listsTheInterfaces()
    {
        QProcess process;
        Start(process, {"-d", "ravikcan"}, dir_.filePath("list.log"), {"RAVIK_SIM_DEVICES=2"});
        // The exit code and the complete output are there only once the process has ended; the 30
        // s merely bound a hang.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        // Compares the whole output, so an extra line or another order fails too. Skipping empty
        // parts removes the piece after the last line break.
        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), QStringList({"ravik0", "ravik1"}));
        QVERIFY2(process.readAllStandardError().isEmpty(), "");
    }

    void sends_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("writes"); // after the connect command
        // The identifier goes out lowest byte first: 0x123 becomes 23 01 00 00, followed by the
        // data bytes 11 22.
        QTest::newRow("data frame") << QStringList {"ravikcan", "ravik0", "123#1122"}
                                    << QStringList {"AC 02 23 01 00 00 11 22 AD"};
        QTest::newRow("empty data frame")
            << QStringList {"ravikcan", "ravik0", "7FF#"} << QStringList {"AC 02 FF 07 00 00 AD"};
        // The bit-rate write must come before the frame. The identifier 0x1FFCABCD leaves as CD AB
        // FC DF: its top byte 1F has gained the two highest bits (1F + C0 = DF) for this extended
        // remote frame. The requested length 4 shows as four zero data bytes.
        QTest::newRow("extended remote frame, bit rate")
            << QStringList {"-b", "250000", "ravikcan", "ravik0", "1FFCABCD#R4"}
            << QStringList {"AC 06 13 80 40 AD", "AC 02 CD AB FC DF 00 00 00 00 AD"};
        QTest::newRow("second interface")
            << QStringList {"ravikcan", "ravik1", "5#FF"} << QStringList {"AC 02 05 00 00 00 FF AD"};
        // Asking for own frames changes nothing on the wire: the expected bytes equal those of the
        // first row.
        QTest::newRow("own frames asked for")
            << QStringList {"-o", "ravikcan", "ravik0", "123#1122"} << QStringList {"AC 02 23 01 00 00 11 22 AD"};
        QTest::newRow("interface by serial number")
            << QStringList {"ravikcan", "serial:RVK0000B", "5#FF"} << QStringList {"AC 02 05 00 00 00 FF AD"};
    }

    // canbusutil writes right after connectDevice() and quits at once.
    void sends()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, writes);
        // One log for each row, named after its tag with the spaces replaced: "empty data frame"
        // writes to send-empty_data_frame.log.
        const QString log =
            dir_.filePath(QString("send-%1.log").arg(QTest::currentDataTag()).replace(' ', '_'));
        QProcess process;
        // Two interfaces for all rows, because some address the second one by index or by serial
        // number.
        Start(process, arguments, log, {"RAVIK_SIM_DEVICES=2"});
        QVERIFY(process.waitForFinished(30000));
        const QString out =
            QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        QVERIFY2(process.exitCode() == 0, qPrintable(out));
        // An exit code of 0 does not prove that the frame went out, as canbusutil also prints
        // errors without failing; the text has to be searched as well.
        QVERIFY2(!out.contains("error", Qt::CaseInsensitive), qPrintable(out));
        // The full list is compared: the connect command comes first, then the row's writes, and a
        // repeated or additional write fails the test.
        QCOMPARE(Writes(log), QStringList {"AC 00 AD"} + writes);
    }

    // canbusutil sets its options before it listens for errors: connecting fails on a
    // setting the interface cannot take, so that it says why and exits non-zero, and no
    // frame goes out at settings nobody asked for.
    void refusesSettingsTheInterfaceCannotTake_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("reason");
        // 10000 lies inside the permitted range; it fails on accuracy, as 12500 is 25 % away and
        // the limit is 1 %.
        QTest::newRow("-b 10000") << QStringList {"-b", "10000"}
                                  << "bit rate 10000 cannot be made: the nearest the interface makes is "
                                     "12500 bit/s, more than 1 % away";
        // Here the range itself is exceeded, so the reason names the limits as well as the nearest
        // rate.
        QTest::newRow("-b 2000000") << QStringList {"-b", "2000000"}
                                    << "bit rate 2000000 cannot be made: classic CAN runs at 10000 to "
                                       "1000000 bit/s; the nearest the interface makes is 1000000 bit/s";
        QTest::newRow("-c") << QStringList {"-c"} << "The RAVIK interface has no local loopback (LoopbackKey)";
        QTest::newRow("-a") << QStringList {"-a", "2000000"}
                            << "The RAVIK interface has no CAN FD data bit rate (DataBitRateKey)";
    }

    void refusesSettingsTheInterfaceCannotTake()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, reason);
        // Removing the spaces turns the tag "-b 10000" into the file name refused--b10000.log.
        const QString log = dir_.filePath(QString("refused-%1.log").arg(QTest::currentDataTag()).remove(' '));
        QProcess process;
        Start(process, options + QStringList {"ravikcan", "ravik0", "123#11"}, log);
        QVERIFY(process.waitForFinished(30000));
        const QString out =
            QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        // The exit status is tested first because the exit code has no meaning after a crash,
        // which must not pass as a refusal.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() != 0, qPrintable(out));
        QVERIFY2(out.contains(reason), qPrintable(out));
        // Not even the connect command may appear: the refusal has to come before anything is
        // written to the interface.
        QVERIFY2(Writes(log).isEmpty(), qPrintable(Writes(log).join('\n')));
    }

    // canbusutil prints every error the device reports; it exits 0 whatever happened.
    void reportsWhyNothingWasSent_data()
    {
        Add_link_fault_rows();
    }

    void reportsWhyNothingWasSent()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QProcess process;
        Start(process, {"ravikcan", "ravik0", "123#11"}, dir_.filePath("fault.log"),
            {"RAVIK_SIM_FAULT=" + fault});
        QVERIFY(process.waitForFinished(30000));
        const QString out =
            QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        // Exactly two lines are expected, so an error reported twice, or a further message, fails
        // the test.
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        // The connection error with its reason, then the frame reported as not sent.
        QVERIFY2(lines.size() == 2, qPrintable(out));
        QVERIFY2(lines[0].contains(reason, Qt::CaseInsensitive), qPrintable(out));
        QVERIFY2(lines[1].contains("1 frame(s) not sent: ") && lines[1].contains(reason, Qt::CaseInsensitive),
            qPrintable(out));
        // Looks for the complete write of the frame 123#11. Other writes are allowed here, since
        // the fault shows only after the plugin has begun to talk to the interface.
        QVERIFY2(!Writes(dir_.filePath("fault.log")).contains("AC 02 23 01 00 00 11 AD"), qPrintable(out));
    }

    void listensToTraffic()
    {
        QProcess process;
        Start(process, {"-l", "ravikcan", "ravik0"}, dir_.filePath("listen.log"), {"RAVIK_SIM_TRAFFIC=200"});
        QStringList lines;
        // Ends with five lines collected or after 15 s without new output. The inner loop takes
        // complete lines only and leaves a partly received one in the buffer for the next round,
        // so a line is never parsed in halves.
        while (lines.size() < 5 && process.waitForReadyRead(15000))
            while (process.canReadLine()) lines.append(QString::fromLocal8Bit(process.readLine()).trimmed());
        // Listening has no end of its own, so the process is asked to stop. Its exit code is not
        // checked, as it depends on how the program takes the request.
        process.terminate();
        QVERIFY(process.waitForFinished(15000));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(lines.size() >= 5, qPrintable(lines.join('\n') + err));
        // No "Read error" from the settings canbusutil makes before it connects.
        QVERIFY2(!(lines.join('\n') + err).contains("error", Qt::CaseInsensitive),
            qPrintable(lines.join('\n') + err));
        // The traffic records carry a running number in their first bytes: "100   [8]  05 00 00 00 ...".
        QList<int> numbers;
        // After splitting at spaces, field 0 is the identifier, field 1 the length in brackets and
        // field 2 the first data byte in hex.
        for (const QString& line : lines) {
            const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
            QVERIFY2(fields.size() >= 3 && fields[1] == "[8]", qPrintable(line));
            numbers.append(fields[2].toInt(nullptr, 16));
        }
        // Only the lowest byte of the running number is compared, so it wraps: after FF comes (FF
        // + 1) & FF = 00. A lost, repeated or reordered frame breaks the sequence.
        for (int i = 1; i < numbers.size(); ++i) QCOMPARE(numbers[i], (numbers[i - 1] + 1) & 0xFF);
    }
};

// Qt Test runs the private slots in the order they are declared, under a QCoreApplication, which
// needs no display. The .moc include below is needed because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(tst_Canbusutil)
#include "tst_canbusutil.moc"
