// The loader window's behaviour, apart from any toolkit: each front end
// (Qt, native) implements Loader_view and forwards its events here.
//
// Errors: the handlers return nothing; every failure the user must see goes
// to the view's message box, the others (a failed open) are silent.
#pragma once

#include <cstdint>
#include <string>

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
    virtual void Enable_start_timer(bool enabled) = 0;
    // Runs the file-open dialog; false when the user cancels.
    virtual bool Choose_file(std::string& path) = 0;

protected:
    ~Loader_view() = default;
};

// The About text's lines joined with CR LF.
std::string About_text();

// The window's handlers, in the names of their events.
void Loader_construct(Loader_view& view);    // form creation
void Loader_load_clicked(Loader_view& view); // Button2Click
void Loader_about(Loader_view& view);        // Button1Click
void Loader_start_timer(Loader_view& view);  // Timer1Timer
void Loader_tick(Loader_view& view);         // Timer2Timer
// Program exit: stops a transfer still running and joins its worker.
void Loader_exit();
