// Raw-protocol helpers for the simulated interface's own tests.
#pragma once

#include "ftd2xx_driver.h"
#include "ravik_sim.h"
#include "sim_session.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr uint64_t Ms_ns = 1000000;

// A fresh simulated world, the test's simulator session started anew: a log
// is always kept, and the latency timer is 0 unless `vars` names one (an
// empty value leaves the chip's default).
void Fresh_world(const test_support::Sim_settings& vars = {});
std::vector<std::string> Log_lines();
std::string Scratch_dir(); // an empty directory for this test

FT_HANDLE Open(int index);
void Send(FT_HANDLE h, const Bytes& bytes);
// Everything the host can read right now.
Bytes Received(FT_HANDLE h);
uint32_t Waiting(FT_HANDLE h);

// Frame bodies in a byte stream from the device: 0xAC starts a body, 0xAD
// ends it, 0xAE makes the next byte plain data.
std::vector<Bytes> Bodies(const Bytes& wire);

struct Can_record {
    uint32_t id_value; // bit 31 extended, bit 30 remote
    Bytes data;
    uint32_t timestamp;
};
// Records of a type-5 body.
std::vector<Can_record> Records(const Bytes& body);

// One bootloader block with its checksum.
Bytes Block(uint16_t address, const Bytes& data);
