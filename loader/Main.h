// The loader's main window in Qt Widgets. The controls keep their design
// names (also their Qt object names); the handlers forward to the presenter.
//
// Errors: as the presenter's, shown in message boxes; nothing is returned.
#pragma once

#include "loader/presenter.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class TForm1;

// The window's modal dialogs, replaceable so that tests never block in one.
struct Form_dialogs {
    std::function<void(TForm1& form, const QString& text)> message;
    // False when the user cancels; otherwise the chosen file in `path`.
    std::function<bool(TForm1& form, QString& path)> open_file;
};
// Message boxes through Make_message_box, files through OpenDialog1.
Form_dialogs Default_dialogs();

// A message box as the program shows it: window caption, OK only, no icon.
QMessageBox* Make_message_box(QWidget* parent, const QString& text);

class TForm1 : public QWidget, private Loader_view {
    Q_OBJECT

public:
    explicit TForm1(Form_dialogs dialogs = Default_dialogs(), QWidget* parent = nullptr);
    ~TForm1() override;

    QPushButton* Button2;
    QComboBox* ComboBox1;
    QProgressBar* ProgressBar1;
    QCheckBox* CheckBox1;
    QPushButton* Button1;
    QTimer* Timer1;
    QTimer* Timer2;
    QFileDialog* OpenDialog1;

    void Button2Click();
    void Button1Click();
    void Timer1Timer();
    void Timer2Timer();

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
    void Enable_start_timer(bool enabled) override;
    bool Choose_file(std::string& path) override;

    Form_dialogs Dialogs;
};

extern TForm1* Form1;
