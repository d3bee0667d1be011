// The loader's main window in Qt Widgets. The controls are named for what
// they do (also their Qt object names); the handlers forward to the window's
// presenter.
//
// Errors: as the presenter's, shown in message boxes; nothing is returned.
#pragma once

#include "presenter.h"
#include "loader_signals.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace ravik::loader {

class Loader_window;

// The window's modal dialogs, replaceable so that tests never block in one.
struct Window_dialogs {
    std::function<void(Loader_window& window, const QString& text)> message;
    // False when the user cancels; otherwise the chosen file in `path`.
    std::function<bool(Loader_window& window, QString& path)> open_file;
};
// Message boxes through Make_message_box, files through the open dialog.
Window_dialogs Default_dialogs();

// A message box as the program shows it: window caption, OK only, no icon.
QMessageBox* Make_message_box(QWidget* parent, const QString& text);

class Loader_window : public QWidget, private Loader_view {
    Q_OBJECT

public:
    explicit Loader_window(Window_dialogs dialogs = Default_dialogs(), QWidget* parent = nullptr);
    ~Loader_window() override;

    QPushButton* Load_button;
    QComboBox* Device_list;
    QProgressBar* Progress_bar;
    QCheckBox* Jump_check_box;
    QPushButton* About_button;
    QTimer* Tick_timer; // 1 ms: the flash's progress and ending
    QFileDialog* Open_dialog;

    void Load_clicked();
    void About_clicked();
    void Tick();
    bool Flashing() const { return presenter_.Flashing(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Set_caption(const std::string& text) override;
    void Show_message(const std::string& text) override;
    void Enable_load_button(bool enabled) override;
    void Add_device_item(const std::string& text) override;
    void Select_device_item(int item) override;
    int Selected_device_item() override;
    bool Jump_checked() override;
    void Set_progress_range(int32_t minimum, int32_t maximum) override;
    void Set_progress_position(int32_t position) override;
    bool Choose_file(std::string& path) override;

    Window_dialogs dialogs_;
    Loader_presenter presenter_ {*this};
};

// While the result lives, a stop signal (Stop_signals) closes `window` on
// its own thread, as its close button does, after setting `status` to the
// signal's exit status.
std::unique_ptr<Stop_signals> Close_on_stop_signals(Loader_window& window, std::atomic<int>& status);

} // namespace ravik::loader
