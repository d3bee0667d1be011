// RavikLoader: the firmware loader's window program.
#include "Main.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

using namespace ravik::loader;

int main(int argc, char* argv[])
{
    // Qt needs the application object before any widget; outside the try block, it still exists
    // when the handler shows its message box.
    QApplication application(argc, argv);
    // Remains 1 when an exception ends the program.
    int result = 1;
    try {
        Loader_window window;
        window.show();
        result = application.exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QStringLiteral("RavikLoader"), QString::fromUtf8(error.what()));
    }
    return result;
}
