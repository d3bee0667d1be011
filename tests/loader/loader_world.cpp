/*
 * Sets up the simulator for the loader's tests and turns its state into plain byte vectors that
 * they can compare. Sim_setup comes first, because Sim_memory and Sim_received ask the simulator
 * about the devices of that session. Split_sent then cuts the received bytes into greetings and
 * frames, to be held against the image that Expected_image builds from a HEX file.
 */
#include "loader_world.h"

#include "hex_reader.h"
#include "transfer.h"
#include "ravik_sim.h"
#include "sim_session.h"

#include <algorithm>
#include <iterator>
#include <cstring>

using namespace ravik::loader;

void Sim_setup(int devices, const char* fault)
{
    test_support::Test_session().Start(
        {{"RAVIK_SIM_DEVICES", std::to_string(devices)}, {"RAVIK_SIM_FAULT", fault}});
}

std::vector<uint8_t> Sim_memory(int device)
{
    std::vector<uint8_t> memory(Image_window);
    memory.resize(ravik_sim_flash(device, memory.data(), memory.size()));
    return memory;
}

std::vector<uint8_t> Sim_received(int device)
{
    // The call with a null buffer only asks for the count; the next one copies the bytes.
    std::vector<uint8_t> bytes(ravik_sim_host_written(device, nullptr, 0));
    bytes.resize(ravik_sim_host_written(device, bytes.data(), bytes.size()));
    return bytes;
}

Sent_stream Split_sent(const std::vector<uint8_t>& bytes)
{
    Sent_stream s;
    size_t at = 0;
    while (at < bytes.size() && bytes[at] == Greeting) ++s.greetings, ++at;
    // Only whole frames are taken: with 69-byte frames, 150 bytes after the greetings give two
    // frames and a leftover of 12.
    for (; at + Block_frame_size <= bytes.size(); at += Block_frame_size)
        s.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + Block_frame_size);
    s.leftover = bytes.size() - at;
    return s;
}

std::vector<uint8_t> Expected_image(const std::string& hex_path, bool jump)
{
    Flash_image image;
    // A file that cannot be read gives an empty vector.
    if (!Read_hex_file(image, hex_path.c_str()).Ok()) return {};
    std::vector<uint8_t> bytes(image.bytes.begin(), image.bytes.end());
    // The jump replaces the image's first bytes and does not shift the rest.
    if (jump) std::copy(std::begin(Bootloader_jump), std::end(Bootloader_jump), bytes.begin());
    return bytes;
}

int Fast_block_ticks(const Transfer_progress& progress)
{
    return progress.phase == Transfer_phase::blocks ? 50 : 1;
}

std::string Source_path(const char* relative) { return std::string(RAVIK_TEST_SOURCE_DIR) + "/" + relative; }

std::string Build_path(const char* relative) { return std::string(RAVIK_TEST_BUILD_DIR) + "/" + relative; }
