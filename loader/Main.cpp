#include "loader/Main.h"

#include "loader/texts.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>

TForm1* Form1 = nullptr;

namespace {

QString Qt_text(const char* text) { return QString::fromUtf8(text); }

// "desc|pattern|desc|pattern" into Qt's "desc (pattern)" entries.
QStringList Name_filters(const char* filter)
{
    const QStringList parts = Qt_text(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString pattern = parts[i + 1];
#if !defined(_WIN32)
        // Elsewhere "*.*" would hide files without an extension.
        if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
#endif
        filters << parts[i] + QStringLiteral(" (") + pattern + QLatin1Char(')');
    }
    return filters;
}

template<typename Control>
Control* Place(TForm1* form, const char* name, int left, int top, int width, int height)
{
    auto* control = new Control(form);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(left, top, width, height);
    return control;
}

} // namespace

QMessageBox* Make_message_box(QWidget* parent, const QString& text)
{
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, Qt_text(Texts::Window_caption), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

Form_dialogs Default_dialogs()
{
    Form_dialogs dialogs;
    // Shown without a nested event loop: the timers keep the transfer going.
    dialogs.message = [](TForm1& form, const QString& text) { Make_message_box(&form, text)->open(); };
    dialogs.open_file = [](TForm1& form, QString& path) {
        if (form.OpenDialog1->exec() != QDialog::Accepted) return false;
        const QStringList files = form.OpenDialog1->selectedFiles();
        if (files.isEmpty()) return false;
        path = files.first();
        return true;
    };
    return dialogs;
}

TForm1::TForm1(Form_dialogs dialogs, QWidget* parent)
    : QWidget(parent,
          Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      Dialogs(std::move(dialogs))
{
    setObjectName(QStringLiteral("Form1"));
    // The layout is measured for MS Sans Serif; where it is missing, prefer
    // narrow faces so that the captions still fit their controls.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
        {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
            QStringLiteral("Liberation Sans Narrow")});
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    move(199, 126);
    setFixedSize(338, 118);

    // Creation order is the tab order.
    Button2 = Place<QPushButton>(this, "Button2", 16, 16, 97, 25);
    Button2->setText(Qt_text(Texts::Load_caption));

    ComboBox1 = Place<QComboBox>(this, "ComboBox1", 136, 16, 161, 21);
    ComboBox1->setPlaceholderText(Qt_text(Texts::Device_placeholder));

    ProgressBar1 = Place<QProgressBar>(this, "ProgressBar1", 24, 88, 297, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    CheckBox1 = Place<QCheckBox>(this, "CheckBox1", 16, 48, 153, 17);
    CheckBox1->setText(Qt_text(Texts::Jump_caption));
    CheckBox1->setChecked(true);

    Button1 = Place<QPushButton>(this, "Button1", 200, 48, 75, 25);
    Button1->setText(Qt_text(Texts::About_caption));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->setSingleShot(true);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setTimerType(Qt::PreciseTimer);
    Timer2->setInterval(1);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setNameFilters(Name_filters(Texts::Open_filter));
    OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().value(0));

    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    Timer2->start();

    Loader_construct(*this);
}

TForm1::~TForm1()
{
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::Button2Click() { Loader_load_clicked(*this); }

void TForm1::Button1Click() { Loader_about(*this); }

void TForm1::Timer1Timer() { Loader_start_timer(*this); }

void TForm1::Timer2Timer() { Loader_tick(*this); }

void TForm1::closeEvent(QCloseEvent* event)
{
    // Closing the window ends the program, even with a message box still up.
    event->accept();
    QCoreApplication::quit();
}

void TForm1::Set_caption(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

void TForm1::Show_message(const std::string& text)
{
    if (Dialogs.message) Dialogs.message(*this, QString::fromStdString(text));
}

void TForm1::Enable_load_button(bool enabled) { Button2->setEnabled(enabled); }

void TForm1::Add_device_item(const std::string& text) { ComboBox1->addItem(QString::fromStdString(text)); }

void TForm1::Select_device_item(int item) { ComboBox1->setCurrentIndex(item); }

int TForm1::Selected_device_item() { return ComboBox1->currentIndex(); }

bool TForm1::Jump_checked() { return CheckBox1->isChecked(); }

void TForm1::Set_progress_range(int32_t minimum, int32_t maximum)
{
    ProgressBar1->setRange(minimum, maximum);
}

void TForm1::Set_progress_position(int32_t position)
{
    // Kept within the range, as a Windows progress bar does: the position
    // ends one block past the last address.
    const int32_t value = std::clamp<int32_t>(position, ProgressBar1->minimum(), ProgressBar1->maximum());
    if (ProgressBar1->value() != value) ProgressBar1->setValue(value);
}

void TForm1::Enable_start_timer(bool enabled)
{
    if (enabled)
        Timer1->start();
    else
        Timer1->stop();
}

bool TForm1::Choose_file(std::string& path)
{
    QString chosen;
    if (!Dialogs.open_file || !Dialogs.open_file(*this, chosen)) return false;
    path = chosen.toStdString();
    return true;
}
