// RavikLoader: the firmware loader's window program.
#include "loader/Main.h"
#include "loader/presenter.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    int result = 1;
    try {
        TForm1 form;
        Form1 = &form;
        form.show();
        result = application.exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QStringLiteral("RavikLoader"), QString::fromUtf8(error.what()));
    }
    Loader_exit();
    return result;
}
