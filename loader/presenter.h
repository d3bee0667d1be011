// The loader window's behaviour, apart from any toolkit: each front end (Qt,
// native) implements Loader_view, owns one Loader_presenter over it and
// forwards its events to it.
//
// Errors: the handlers return nothing; every failure the user must see goes
// to the view's message box, the others (a failed open) are silent.
#pragma once

#include "device_access.h"
#include "hex_reader.h"
#include "flash.h"
#include "transfer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ravik::loader {

// What the handlers need from the window. Texts are UTF-8.
struct Loader_view {
    virtual void Set_caption(const std::string& text) = 0;
    // One modal box: the window caption, one OK button, no icon.
    virtual void Show_message(const std::string& text) = 0;
    virtual void Enable_load_button(bool enabled) = 0;
    virtual void Add_device_item(const std::string& text) = 0;
    virtual void Select_device_item(int item) = 0;
    virtual int Selected_device_item() = 0; // below 0 when none
    virtual bool Jump_checked() = 0;
    virtual void Set_progress_range(int32_t minimum, int32_t maximum) = 0;
    virtual void Set_progress_position(int32_t position) = 0;
    // Runs the file-open dialog; false when the user cancels.
    virtual bool Choose_file(std::string& path) = 0;

protected:
    ~Loader_view() = default;
};

// The tick timer's interval in ms: 1, or what a coarse system timer makes of
// it (timed_wait.h), which the ticks' elapsed-time counting then covers.
int Tick_interval_ms();

// The device list's item for listed device `index`: "DESCRIPTION (SERIAL)",
// the description alone when the serial number is empty.
std::string Device_item_text(int32_t index);

// The About text's lines joined with CR LF.
std::string About_text();

// The window's handlers and what they keep between events: the image the
// load button prepares (kept between attempts) and the flash it starts on
// the device it opens: the one-second start delay, then the transfer, on
// the flash's own thread, which the tick timer looks at.
class Loader_presenter {
public:
    explicit Loader_presenter(Loader_view& view) : view_(view) { }
    // A transfer still running stops with it, as when the window closes.
    ~Loader_presenter() = default;
    Loader_presenter(const Loader_presenter&) = delete;
    Loader_presenter& operator=(const Loader_presenter&) = delete;

    // Once the window and its controls exist: caption, driver, device list.
    void Window_created();
    void Load_clicked();
    void About_clicked();
    // The 1 ms tick: the flash's progress and ending.
    void Tick();
    // True while a flash runs (from the load button until its ending is shown).
    bool Flashing() const { return flash_ != nullptr; }

private:
    Loader_view& view_;
    Flash_image image_;
    std::unique_ptr<Flash_job> flash_; // from the load button until its ending is shown
    bool range_set_ = false;           // the progress bar's range, once the transfer began
};

} // namespace ravik::loader
