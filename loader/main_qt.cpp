// RavikLoader: the firmware loader's window program.
#include "Main.h"

#include <QApplication>
#include <QMessageBox>

#include <atomic>
#include <exception>

using namespace ravik::loader;

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    int result = 1;
    std::atomic<int> stopped_by {0};
    try {
        Loader_window window;
        // SIGINT, SIGTERM (and SIGHUP, SIGQUIT) close the window as its close button does.
        const auto stop_signals = Close_on_stop_signals(window, stopped_by);
        window.show();
        result = application.exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QStringLiteral("RavikLoader"), QString::fromUtf8(error.what()));
    }
    return stopped_by ? stopped_by.load() : result;
}
