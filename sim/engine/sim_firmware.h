// The firmware behind the simulated port: the resident bootloader and the
// CAN firmware, as one byte-driven engine. Bytes in, whole replies out; the
// caller owns time (a millisecond device clock) and the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravik::sim {

constexpr uint32_t Program_memory_size = 0x7F40; // bootloader starts here
constexpr uint16_t Firmware_version = 0x0105;
constexpr size_t Max_body = 256;                                     // longer bodies are cut
constexpr size_t Record_size = 17;                                   // 9 header bytes + 8 data
constexpr uint32_t Records_per_frame = (Max_body - 1) / Record_size; // 15

constexpr uint8_t Boot_greeting = 0xC1;
constexpr uint32_t Block_gap_ms = 100;
constexpr uint8_t Boot_ack = 'K';
constexpr uint8_t Boot_nak = 'E';
constexpr uint8_t Frame_start = 0xAC;
constexpr uint8_t Frame_end = 0xAD;
constexpr uint8_t Frame_escape = 0xAE;

// One reply of the device: the unit the drop fault counts. Traffic frames
// name the sequence numbers of the records they carry.
struct Firmware_reply {
    std::vector<uint8_t> bytes;
    uint32_t first_sequence = 0;
    uint32_t records = 0;
    // Not for the host: a CAN frame the firmware put on the bus, its
    // identifier (4 bytes, LSB first, as the host gave it) then its data.
    bool bus = false;
    // The acknowledgement of the firmware's n-th CAN frame to send: n + 1 (0: none).
    uint32_t transmit_ack = 0;
};
using Firmware_output = std::vector<Firmware_reply>;

enum class Firmware_phase : uint8_t { between, block, frame };

struct Sim_firmware {
    std::array<uint8_t, Program_memory_size> memory;
    uint16_t version;
    bool boot_session;   // a greeting was seen; blocks are accepted
    bool blocks_written; // at least one block reached memory
    Firmware_phase phase;
    bool escape;
    std::vector<uint8_t> message; // block so far, or frame body so far
    uint32_t last_byte_ms;        // device time of the host's last byte
    bool connected;               // a connect frame was answered
    bool loopback;                // sent CAN frames are returned as received ones
    uint32_t traffic_sequence;    // next sequence number of unasked records
    uint32_t transmit_acks;       // CAN frames to send acknowledged so far
    // Last values the host gave, for inspection.
    uint8_t line;
    uint8_t line_status;
    std::array<uint8_t, 3> bit_timing;
};

// `loopback` false: sent CAN frames are acknowledged but not returned, as an
// interface does that only puts them on the bus.
void Firmware_init(Sim_firmware& fw, uint16_t version, bool loopback = true);
// Takes one byte from the host at device time now_ms; appends any replies.
// A block whose bytes stop for Block_gap_ms is dropped, as a host that was
// stopped mid-block (or whose port closed) never sends the rest: the next
// byte is taken afresh, so that the next session's greeting is answered.
void Firmware_receive(Sim_firmware& fw, uint8_t byte, uint32_t now_ms, Firmware_output& out);
// One type-5 frame of `count` unasked records (at most Records_per_frame).
void Firmware_traffic(Sim_firmware& fw, uint32_t count, uint32_t now_ms, Firmware_output& out);
// The record of a frame another node put on the bus (a bus reply of its
// firmware), as a type-5 frame to the host; nothing before a connect.
void Firmware_bus_frame(const Sim_firmware& fw, const Firmware_reply& sent, uint32_t now_ms, Firmware_output& out);

// Wire helpers of the firmware's own, also used by the simulator's tests.
void Frame_append(std::vector<uint8_t>& wire, const uint8_t* body, size_t n);
// CAN record for RAVDLL's identifier value (RAVDLL_ID_EXTENDED, RAVDLL_ID_REMOTE).
void Record_append(
    std::vector<uint8_t>& body, uint32_t id_value, const uint8_t* data, uint8_t length, uint32_t timestamp);

} // namespace ravik::sim
