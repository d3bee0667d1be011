// The simulated world of the loader's tests: configuration, what the device
// received, and waiting without timing assertions.
#pragma once

#include "eventually.h"
#include "transfer.h"

#include <cstdint>
#include <string>
#include <vector>

using test_support::Eventually;

// A fresh simulated interface set: `devices` attached, the given faults (the
// test's simulator session, stopped when the test ends).
void Sim_setup(int devices, const char* fault = "");
// Device memory 0x0000..0x7F3F.
std::vector<uint8_t> Sim_memory(int device);
// Every byte the host wrote to the device.
std::vector<uint8_t> Sim_received(int device);

// What the host sent, split into the protocol's pieces: the greetings before
// the first block, then block frames.
struct Sent_stream {
    int greetings = 0;
    std::vector<std::vector<uint8_t>> frames; // 69 bytes each
    size_t leftover = 0;                      // bytes that did not make a whole frame
};
Sent_stream Split_sent(const std::vector<uint8_t>& bytes);

// The image the loader sends for a file: file read, jump inserted or not.
std::vector<uint8_t> Expected_image(const std::string& hex_path, bool jump);

// Ticks for a test ticker: one per period while greeting (its time-out is
// short), many per period while waiting for block acknowledgements, so that
// a lost acknowledgement costs milliseconds, not a second.
int Fast_block_ticks(const ravik::loader::Transfer_progress& progress);

std::string Source_path(const char* relative);
std::string Build_path(const char* relative);
