// Renders the loader window idle and in the middle of a transfer, for the
// documentation: window_shot IDLE.png TRANSFER.png FILE.hex
// Run it on a real display (e.g. under xvfb-run) against the simulated interface.
#include "eventually.h"
#include "Main.h"

#include <QApplication>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdio>

using namespace ravik::loader;

namespace {

using namespace std::chrono_literals;

void Run_events() { QTest::qWait(5); }

bool Save(Loader_window& window, const char* path)
{
    QTest::qWait(200); // let the window paint
    if (window.grab().save(QString::fromLocal8Bit(path), "PNG")) return true;
    std::fprintf(stderr, "window_shot: cannot write %s\n", path);
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: window_shot IDLE.png TRANSFER.png FILE.hex\n");
        return 64;
    }
    QStringList messages;
    Window_dialogs dialogs;
    dialogs.message = [&](Loader_window&, const QString& text) { messages << text; };
    dialogs.open_file = [&](Loader_window&, QString& path) {
        path = QString::fromLocal8Bit(argv[3]);
        return true;
    };
    Loader_window window(std::move(dialogs));
    window.show();
    if (!test_support::Eventually([&] { return window.isVisible(); }, 5s, Run_events) ||
        !messages.isEmpty()) {
        std::fprintf(stderr, "window_shot: the window did not come up cleanly\n");
        return 1;
    }
    if (!Save(window, argv[1])) return 1;

    window.Load_button->click();
    // About 40 % of the image written.
    if (!test_support::Eventually([&] { return window.Progress_bar->value() >= 13000; }, 60s, Run_events)) {
        std::fprintf(stderr, "window_shot: the transfer did not get going (%s)\n",
            qPrintable(messages.join(QLatin1Char(' '))));
        return 1;
    }
    if (!Save(window, argv[2])) return 1;
    test_support::Eventually([&] { return !messages.isEmpty(); }, 120s, Run_events);
    return 0;
}
