/*
 * Builds a small fixed-size Qt window and joins it to presenter_: button clicks and timer ticks go
 * to the presenter unchanged, while the remaining methods set or read one control each and decide
 * nothing themselves. Messages and file choice pass through the callbacks in Window_dialogs, so a
 * caller can replace the real dialogs by handing other callbacks to the constructor. The controls
 * must exist before presenter_.Window_created() runs, since those methods use the control pointers
 * unchecked. Close_on_stop_signals turns a stop signal into an ordinary close of the window, which
 * ends the event loop.
 */
#include "Main.h"

#include "texts.h"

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

namespace ravik::loader {

namespace {

QString Qt_text(const char* text) { return QString::fromUtf8(text); }

// "desc|pattern|desc|pattern" into Qt's "desc (pattern)" entries.
QStringList Name_filters(const char* filter)
{
    // "A|*.a|B|*.b" gives "A (*.a)" and "B (*.b)". A last description without a pattern is
    // dropped, and an empty filter gives an empty list.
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

// The window becomes the control's parent and so deletes it. Positions and sizes are pixels within
// the window.
template<typename Control>
Control* Place(Loader_window* window, const char* name, int left, int top, int width, int height)
{
    auto* control = new Control(window);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(left, top, width, height);
    return control;
}

} // namespace

// The box deletes itself once closed, so a caller must not keep the pointer beyond that.
QMessageBox* Make_message_box(QWidget* parent, const QString& text)
{
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, Qt_text(Texts::Window_caption), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

Window_dialogs Default_dialogs()
{
    Window_dialogs dialogs;
    // Shown without a nested event loop: the timers keep the transfer going.
    dialogs.message = [](Loader_window& window, const QString& text) {
        Make_message_box(&window, text)->open();
    };
    dialogs.open_file = [](Loader_window& window, QString& path) {
        // exec() runs a nested event loop, so Tick_timer still fires and Tick() can reach the
        // presenter while Choose_file() has not yet returned.
        if (window.Open_dialog->exec() != QDialog::Accepted) return false;
        const QStringList files = window.Open_dialog->selectedFiles();
        if (files.isEmpty()) return false;
        path = files.first();
        return true;
    };
    return dialogs;
}

Loader_window::Loader_window(Window_dialogs dialogs, QWidget* parent)
    : QWidget(parent,
          Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      dialogs_(std::move(dialogs))
{
    setObjectName(QStringLiteral("Loader_window"));
    // The layout is measured for MS Sans Serif; where it is missing, prefer
    // narrow faces so that the captions still fit their controls.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
        {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
            QStringLiteral("Liberation Sans Narrow")});
    QFont font(QStringLiteral("MS Sans Serif"));
    // A size in pixels, not points, keeps the text in step with the pixel geometry below at
    // differing font resolutions.
    font.setPixelSize(11);
    setFont(font);
    move(199, 126);
    setFixedSize(338, 118);

    // Creation order is the tab order.
    Load_button = Place<QPushButton>(this, "Load_button", 16, 16, 97, 25);
    Load_button->setText(Qt_text(Texts::Load_caption));

    Device_list = Place<QComboBox>(this, "Device_list", 136, 16, 161, 21);
    Device_list->setPlaceholderText(Qt_text(Texts::Device_placeholder));

    Progress_bar = Place<QProgressBar>(this, "Progress_bar", 24, 88, 297, 17);
    Progress_bar->setRange(0, 100);
    Progress_bar->setValue(0);
    Progress_bar->setTextVisible(false);

    Jump_check_box = Place<QCheckBox>(this, "Jump_check_box", 16, 48, 153, 17);
    Jump_check_box->setText(Qt_text(Texts::Jump_caption));
    Jump_check_box->setChecked(true);

    About_button = Place<QPushButton>(this, "About_button", 200, 48, 75, 25);
    About_button->setText(Qt_text(Texts::About_caption));

    Tick_timer = new QTimer(this);
    Tick_timer->setObjectName(QStringLiteral("Tick_timer"));
    // Qt's default coarse timer may be off by about 5 % of the interval; the precise type aims at
    // millisecond accuracy.
    Tick_timer->setTimerType(Qt::PreciseTimer);
    Tick_timer->setInterval(Tick_interval_ms());

    Open_dialog = new QFileDialog(this);
    Open_dialog->setObjectName(QStringLiteral("Open_dialog"));
    Open_dialog->setFileMode(QFileDialog::ExistingFile);
    Open_dialog->setAcceptMode(QFileDialog::AcceptOpen);
    Open_dialog->setNameFilters(Name_filters(Texts::Open_filter));
    // value(0) gives an empty string for an empty list, where first() would need at least one
    // entry.
    Open_dialog->selectNameFilter(Open_dialog->nameFilters().value(0));

    connect(Load_button, &QPushButton::clicked, this, &Loader_window::Load_clicked);
    connect(About_button, &QPushButton::clicked, this, &Loader_window::About_clicked);
    connect(Tick_timer, &QTimer::timeout, this, &Loader_window::Tick);
    Tick_timer->start();

    // Kept last, when all controls are in place. The timer already runs, but its ticks are
    // delivered only by an event loop, so none arrives during the setup above.
    presenter_.Window_created();
}

Loader_window::~Loader_window() = default;

void Loader_window::Load_clicked() { presenter_.Load_clicked(); }

void Loader_window::About_clicked() { presenter_.About_clicked(); }

void Loader_window::Tick() { presenter_.Tick(); }

void Loader_window::closeEvent(QCloseEvent* event)
{
    // Closing the window ends the program, even with a message box still up.
    event->accept();
    QCoreApplication::quit();
}

void Loader_window::Set_caption(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

void Loader_window::Show_message(const std::string& text)
{
    // With no callback set the text is dropped.
    if (dialogs_.message) dialogs_.message(*this, QString::fromStdString(text));
}

void Loader_window::Enable_load_button(bool enabled) { Load_button->setEnabled(enabled); }

void Loader_window::Add_device_item(const std::string& text)
{
    Device_list->addItem(QString::fromStdString(text));
}

void Loader_window::Select_device_item(int item) { Device_list->setCurrentIndex(item); }

// -1 while nothing is selected, which is also when the placeholder text shows.
int Loader_window::Selected_device_item() { return Device_list->currentIndex(); }

bool Loader_window::Jump_checked() { return Jump_check_box->isChecked(); }

void Loader_window::Set_progress_range(int32_t minimum, int32_t maximum)
{
    // Qt resets the bar if its current value lies outside the new range.
    Progress_bar->setRange(minimum, maximum);
}

void Loader_window::Set_progress_position(int32_t position)
{
    // Kept within the range, as a Windows progress bar does: the position
    // ends one block past the last address.
    const int32_t value = std::clamp<int32_t>(position, Progress_bar->minimum(), Progress_bar->maximum());
    if (Progress_bar->value() != value) Progress_bar->setValue(value);
}

bool Loader_window::Choose_file(std::string& path)
{
    QString chosen;
    // A missing callback counts as a cancelled choice; either way `path` is untouched.
    if (!dialogs_.open_file || !dialogs_.open_file(*this, chosen)) return false;
    // The path is UTF-8 on every platform, whatever the system's own code page.
    path = chosen.toStdString();
    return true;
}

std::unique_ptr<Stop_signals> Close_on_stop_signals(Loader_window& window, std::atomic<int>& status)
{
    // The callback holds both arguments by reference, so the window and the status must outlive
    // the returned object.
    return std::make_unique<Stop_signals>([&window, &status](int signal_status) {
        // Stored before the close is queued, so the status is already set when the event loop
        // ends.
        status = signal_status;
        // Queued, so close() runs later from the event loop of the window's own thread, whichever
        // thread the callback is on; widgets may be used only there.
        QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
    });
}

} // namespace ravik::loader
