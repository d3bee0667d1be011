#include "loader/presenter.h"

#include "device_access/device_access.h"
#include "loader/hex_reader.h"
#include "loader/texts.h"
#include "loader/transfer.h"

#include <iterator>

namespace {

// The window's image: prepared by the load button, sent by the start timer,
// kept between attempts.
Flash_image Window_image;

} // namespace

std::string About_text()
{
    std::string text = Texts::About_lines[0];
    for (size_t i = 1; i < std::size(Texts::About_lines); ++i) {
        text += "\r\n";
        text += Texts::About_lines[i];
    }
    return text;
}

void Loader_construct(Loader_view& view)
{
    view.Set_caption(Texts::Window_caption);
    if (!Load_driver()) {
        view.Show_message(Texts::No_driver);
        view.Enable_load_button(false);
        return;
    }
    // Item i names device i, the device the load button then flashes.
    const int32_t count = Enumerate_devices();
    for (int32_t i = 0; i < count; ++i) {
        const char* description = Device_description(i);
        view.Add_device_item(description ? description : "");
    }
    if (count > 0) view.Select_device_item(0);
}

void Loader_load_clicked(Loader_view& view)
{
    std::string path;
    if (!view.Choose_file(path)) return;
    if (Read_hex_file(Window_image, path.c_str()) != Hex_ok) {
        view.Show_message(Texts::Bad_hex_file);
        return;
    }
    if (view.Jump_checked()) Insert_bootloader_jump(Window_image);
    const int item = view.Selected_device_item();
    if (item < 0) {
        view.Show_message(Texts::Select_device);
        return;
    }
    // The last worker may still be closing its device after raising its flag.
    Transfer_join();
    if (!Open_device(Transfer_device(), item, Loader_flavour)) return;
    view.Enable_start_timer(true);
    view.Enable_load_button(false);
}

void Loader_about(Loader_view& view) { view.Show_message(About_text()); }

void Loader_start_timer(Loader_view& view)
{
    view.Enable_start_timer(false);
    Begin_transfer(Window_image);
    // Transfers start at address 0; by now the worker may have sent a block
    // already, so the range does not follow next_address.
    view.Set_progress_range(0, End_address);
    view.Set_progress_position(Transfer_view().next_address);
}

void Loader_tick(Loader_view& view)
{
    const Transfer_step_result step = Transfer_step();
    view.Set_progress_position(step.next_address);
    if (step.no_answer) {
        view.Show_message(Texts::No_answer);
        view.Enable_load_button(true);
    }
    if (step.done) {
        view.Show_message(Texts::Completed);
        view.Enable_load_button(true);
    }
}

void Loader_exit() { Transfer_join(); }
