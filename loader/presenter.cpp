#include "presenter.h"

#include "timed_wait.h"
#include "texts.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace ravik::loader {

using namespace ravik::device_access;

std::string About_text()
{
    std::string text = Texts::About_lines[0];
    for (size_t i = 1; i < std::size(Texts::About_lines); ++i) {
        text += "\r\n";
        text += Texts::About_lines[i];
    }
    return text;
}

void Loader_presenter::Window_created()
{
    view_.Set_caption(Texts::Window_caption);
    if (!Load_driver()) {
        view_.Show_message(Texts::No_driver);
        view_.Enable_load_button(false);
        return;
    }
    // Item i names device i, the device the load button then flashes: its
    // description and serial number, which tells alike interfaces apart.
    const int32_t count = Enumerate_devices();
    for (int32_t i = 0; i < count; ++i) view_.Add_device_item(Device_item_text(i));
    if (count > 0) view_.Select_device_item(0);
}

void Loader_presenter::Load_clicked()
{
    std::string path;
    if (!view_.Choose_file(path)) return;
    if (!Read_hex_file(image_, path.c_str()).Ok()) {
        view_.Show_message(Texts::Bad_hex_file);
        return;
    }
    if (view_.Jump_checked()) Insert_bootloader_jump(image_);
    const int item = view_.Selected_device_item();
    if (item < 0) {
        view_.Show_message(Texts::Select_device);
        return;
    }
    auto device = std::make_unique<Device>();
    if (!Open_device(*device, item, Loader_flavour)) return;
    range_set_ = false;
    flash_ = std::make_unique<Flash_job>(std::move(device), image_);
    view_.Enable_load_button(false);
}

std::string Device_item_text(int32_t index)
{
    const char* description = Device_description(index);
    const char* serial = Device_serial(index);
    std::string text = description ? description : "";
    if (serial && *serial) text += std::string(" (") + serial + ")";
    return text;
}

int Tick_interval_ms()
{
    using namespace std::chrono;
    // Rounded up to whole milliseconds and kept at 1 or more: 15.6 ms gives 16.
    return static_cast<int>(std::max<int64_t>(1, ceil<milliseconds>(Timer_rounded(1ms)).count()));
}

void Loader_presenter::About_clicked() { view_.Show_message(About_text()); }

void Loader_presenter::Tick()
{
    if (!flash_) return;
    const Flash_job::View look = flash_->Look();
    if (look.started && !range_set_) {
        // Transfers start at address 0; by now the worker may have sent a
        // block already, so the range does not follow the progress.
        view_.Set_progress_range(0, End_address);
        range_set_ = true;
    }
    if (range_set_) view_.Set_progress_position(look.next_address);
    if (!look.ended) return;
    // The device is closed by now.
    flash_.reset();
    view_.Show_message(look.ending.result == Flash_result::done ? Texts::Completed : Texts::No_answer);
    view_.Enable_load_button(true);
}

} // namespace ravik::loader
