#include "loader_world.h"

#include "loader/hex_reader.h"
#include "loader/transfer.h"
#include "sim/ravik_sim.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <thread>

void Sim_setup(int devices, const char* fault)
{
    setenv("RAVIK_SIM_DEVICES", std::to_string(devices).c_str(), 1);
    setenv("RAVIK_SIM_FAULT", fault, 1);
    for (const char* name :
        {"RAVIK_SIM_BAUD", "RAVIK_SIM_LATENCY", "RAVIK_SIM_FLASH", "RAVIK_SIM_LOG", "RAVIK_SIM_TRAFFIC"})
        unsetenv(name);
    ravik_sim_reset();
}

std::vector<uint8_t> Sim_memory(int device)
{
    std::vector<uint8_t> memory(Image_window);
    memory.resize(ravik_sim_flash(device, memory.data(), memory.size()));
    return memory;
}

std::vector<uint8_t> Sim_received(int device)
{
    std::vector<uint8_t> bytes(ravik_sim_host_written(device, nullptr, 0));
    bytes.resize(ravik_sim_host_written(device, bytes.data(), bytes.size()));
    return bytes;
}

Sent_stream Split_sent(const std::vector<uint8_t>& bytes)
{
    Sent_stream s;
    size_t at = 0;
    while (at < bytes.size() && bytes[at] == Greeting) ++s.greetings, ++at;
    for (; at + Block_frame_size <= bytes.size(); at += Block_frame_size)
        s.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + Block_frame_size);
    s.leftover = bytes.size() - at;
    return s;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<uint8_t> Expected_image(const std::string& hex_path, bool jump)
{
    Flash_image image;
    if (!Read_hex_file(image, hex_path.c_str()).Ok()) return {};
    std::vector<uint8_t> bytes(image.bytes.begin(), image.bytes.end());
    if (jump) std::copy(std::begin(Bootloader_jump), std::end(Bootloader_jump), bytes.begin());
    return bytes;
}

int Fast_block_ticks(const Transfer_progress& progress)
{
    return progress.phase == Transfer_phase::blocks ? 50 : 1;
}

std::string Source_path(const char* relative) { return std::string(RAVIK_TEST_SOURCE_DIR) + "/" + relative; }

std::string Build_path(const char* relative) { return std::string(RAVIK_TEST_BUILD_DIR) + "/" + relative; }
