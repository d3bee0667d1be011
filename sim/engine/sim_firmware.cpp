/*
 * Plays the device's end of the serial link, one host byte at a time. Firmware_receive runs a
 * state machine over fw.phase and gathers a bootloader block or a frame body in fw.message; a
 * finished one goes to Block_done or Frame_done, which empty the buffer and return to the phase
 * between messages. Replies are appended whole to the caller's Firmware_output. Received,
 * looped-back and traffic CAN frames share Record_append for their layout and Frame_append for the
 * escaping. Firmware_init has to run before the rest, since Sim_firmware has no initial values of
 * its own.
 */
#include "sim_firmware.h"

#include "ravdll.h"

#include <algorithm>
#include <cstring>

namespace ravik::sim {

namespace {

constexpr size_t Block_header = 4; // 00 addrH addrL count
constexpr size_t Max_block_data = 64;
constexpr uint8_t Dlc_remote = 0x40;
constexpr uint8_t Sidl_extended = 0x08;

// Frame types the firmware acknowledges by echoing the type.
constexpr bool Acknowledged[7] = {false, true, true, true, true, false, true};

void Reply_bytes(Firmware_output& out, std::vector<uint8_t> bytes)
{
    Firmware_reply r;
    r.bytes = std::move(bytes);
    out.push_back(std::move(r));
}

void Reply_frame(Firmware_output& out, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> wire;
    Frame_append(wire, body.data(), body.size());
    Reply_bytes(out, std::move(wire));
}

// Judges a complete block: header, data and a checksum that brings the sum of all bytes to 0
// modulo 256. For 00 10 00 01 FF the sum is 0x110, so the checksum is F0 and FF lands at 0x1000. A
// refused block leaves memory as it was, and the boot session goes on either way.
void Block_done(Sim_firmware& fw, Firmware_output& out)
{
    const std::vector<uint8_t>& b = fw.message;
    const size_t count = b[3];
    uint8_t sum = 0;
    for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
    const uint32_t address = (uint32_t(b[1]) << 8) | b[2];
    // The end may touch the bootloader but not enter it: one byte at 0x7F3F is accepted, two are
    // refused.
    const bool good = b[0] == 0x00 && count >= 1 && count <= Max_block_data && sum == 0 &&
        address + count <= Program_memory_size;
    if (good) {
        std::memcpy(fw.memory.data() + address, b.data() + Block_header, count);
        fw.blocks_written = true;
    }
    Reply_bytes(out, {good ? Boot_ack : Boot_nak});
    fw.message.clear();
    fw.phase = Firmware_phase::between;
}

// Answers a finished frame. Type 0 connects; the types marked in Acknowledged are echoed, even
// before a connect; type 5 and types from 7 up get no answer.
void Frame_done(Sim_firmware& fw, uint32_t now_ms, Firmware_output& out)
{
    const std::vector<uint8_t> body = std::move(fw.message);
    fw.message.clear();
    fw.phase = Firmware_phase::between;
    fw.escape = false;
    if (body.empty()) return;
    const uint8_t type = body[0];
    const size_t payload = body.size() - 1;
    if (type == 0) {
        fw.connected = true;
        // From here, bytes between messages no longer start a block until the next greeting.
        fw.boot_session = false;
        Reply_frame(out, {0x00, uint8_t(fw.version & 0xFF), uint8_t(fw.version >> 8)});
        return;
    }
    if (type >= 7 || !Acknowledged[type]) return;
    // A frame too short for its value is still acknowledged; the stored value then stays.
    if (type == 1 && payload >= 1) fw.line = body[1];
    if (type == 4 && payload >= 1) fw.line_status = body[1];
    if (type == 6 && payload >= 3) std::copy(body.begin() + 1, body.begin() + 4, fw.bit_timing.begin());
    Reply_frame(out, {type});
    // Must follow the echo directly, while it is the last reply in out: the loopback and bus
    // replies come after it. Numbers start at 1, so that 0 can mean no acknowledgement.
    if (type == 2) out.back().transmit_ack = ++fw.transmit_acks;
    if (type == 2 && payload >= 4) {
        const uint32_t id =
            uint32_t(body[1]) | uint32_t(body[2]) << 8 | uint32_t(body[3]) << 16 | uint32_t(body[4]) << 24;
        // What follows the 4 identifier bytes is data, cut to 8: a payload of 14 gives 10, hence
        // 8.
        const uint8_t length = static_cast<uint8_t>(std::min<size_t>(payload - 4, 8));
        if (fw.loopback) {
            std::vector<uint8_t> loop {0x05};
            Record_append(loop, id, body.data() + 5, length, now_ms);
            Reply_frame(out, loop);
        }
        Firmware_reply bus;
        bus.bus = true;
        bus.bytes.assign(body.begin() + 1, body.begin() + 5 + length);
        out.push_back(std::move(bus));
    }
}

} // namespace

// Puts an escape before each body byte that equals a marker, so that a bare marker is always a
// real one: the body 02 AD becomes AC 02 AE AD AD.
void Frame_append(std::vector<uint8_t>& wire, const uint8_t* body, size_t n)
{
    wire.push_back(Frame_start);
    for (size_t i = 0; i < n; ++i) {
        if (body[i] == Frame_start || body[i] == Frame_end || body[i] == Frame_escape)
            wire.push_back(Frame_escape);
        wire.push_back(body[i]);
    }
    wire.push_back(Frame_end);
}

// Spreads the identifier over four bytes: standard 0x123 gives 24 60 00 00, extended 0x12345678
// gives 91 A8 56 78. `data` must hold `length` bytes, which are copied even for a remote frame.
void Record_append(
    std::vector<uint8_t>& body, uint32_t id_value, const uint8_t* data, uint8_t length, uint32_t timestamp)
{
    uint8_t sidh, sidl, eidh = 0, eidl = 0;
    if (id_value & RAVDLL_ID_EXTENDED) {
        const uint32_t id = id_value & RAVDLL_ID_EXTENDED_MASK;
        sidh = uint8_t(id >> 21);
        sidl = uint8_t(((id >> 18) & 0x07) << 5 | Sidl_extended | ((id >> 16) & 0x03));
        eidh = uint8_t(id >> 8);
        eidl = uint8_t(id);
    } else {
        const uint32_t id = id_value & RAVDLL_ID_STANDARD_MASK;
        sidh = uint8_t(id >> 3);
        sidl = uint8_t((id & 0x07) << 5);
    }
    const uint8_t dlc = uint8_t((length & 0x0F) | ((id_value & RAVDLL_ID_REMOTE) ? Dlc_remote : 0));
    const uint8_t head[9] = {sidh, sidl, eidh, eidl, dlc, uint8_t(timestamp), uint8_t(timestamp >> 8),
        uint8_t(timestamp >> 16), uint8_t(timestamp >> 24)};
    body.insert(body.end(), head, head + 9);
    body.insert(body.end(), data, data + length);
}

void Firmware_init(Sim_firmware& fw, uint16_t version, bool loopback)
{
    fw.memory.fill(0xFF);
    fw.version = version;
    fw.boot_session = false;
    fw.blocks_written = false;
    fw.phase = Firmware_phase::between;
    fw.escape = false;
    fw.message.clear();
    fw.last_byte_ms = 0;
    fw.connected = false;
    fw.loopback = loopback;
    fw.traffic_sequence = 0;
    fw.transmit_acks = 0;
    fw.line = 0;
    fw.line_status = 0;
    fw.bit_timing = {0, 0, 0};
}

void Firmware_receive(Sim_firmware& fw, uint8_t byte, uint32_t now_ms, Firmware_output& out)
{
    // Unsigned subtraction keeps the gap right when the millisecond clock wraps. Only blocks time
    // out; a frame begun waits for its end or a new start.
    if (fw.phase == Firmware_phase::block && now_ms - fw.last_byte_ms >= Block_gap_ms) {
        fw.phase = Firmware_phase::between;
        fw.message.clear();
    }
    fw.last_byte_ms = now_ms;
    switch (fw.phase) {
    case Firmware_phase::between:
        if (byte == Boot_greeting) {
            fw.boot_session = true;
            Reply_bytes(out, {'C', 'K'});
        } else if (byte == Frame_start) {
            fw.phase = Firmware_phase::frame;
            fw.escape = false;
            fw.message.clear();
        } else if (fw.boot_session) {
            fw.phase = Firmware_phase::block;
            fw.message.assign(1, byte);
        }
        return;
    case Firmware_phase::block:
        fw.message.push_back(byte);
        // The count can be read only once four bytes are in. The whole block is 4 + count + 1
        // bytes, so an oversized count is still collected to its end before it is refused.
        if (fw.message.size() >= Block_header && fw.message.size() == Block_header + fw.message[3] + 1)
            Block_done(fw, out);
        return;
    case Firmware_phase::frame:
        if (fw.escape) {
            fw.escape = false;
        } else if (byte == Frame_start) {
            // An unescaped start inside a frame drops the body so far and begins anew.
            fw.message.clear();
            return;
        } else if (byte == Frame_end) {
            Frame_done(fw, now_ms, out);
            return;
        } else if (byte == Frame_escape) {
            fw.escape = true;
            return;
        }
        if (fw.message.size() < Max_body) fw.message.push_back(byte);
        return;
    }
}

void Firmware_bus_frame(const Sim_firmware& fw, const Firmware_reply& sent, uint32_t now_ms, Firmware_output& out)
{
    if (!fw.connected || sent.bytes.size() < 4) return;
    const uint8_t* b = sent.bytes.data();
    const uint32_t id = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::vector<uint8_t> body {0x05};
    Record_append(body, id, b + 4, uint8_t(std::min<size_t>(sent.bytes.size() - 4, 8)), now_ms);
    Reply_frame(out, body);
}

void Firmware_traffic(Sim_firmware& fw, uint32_t count, uint32_t now_ms, Firmware_output& out)
{
    // 15 records of 17 bytes and the type byte fill Max_body exactly.
    count = std::min(count, Records_per_frame);
    if (count == 0) return;
    Firmware_reply r;
    r.first_sequence = fw.traffic_sequence;
    r.records = count;
    std::vector<uint8_t> body {0x05};
    for (uint32_t i = 0; i < count; ++i) {
        // The sequence number can be checked from the record: 0x201 gives identifier 0x101 and
        // data 01 02 00 00 FE FD FF FF, the number and then its complement, LSB first.
        const uint32_t seq = fw.traffic_sequence++;
        const uint8_t data[8] = {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24),
            uint8_t(~seq), uint8_t(~seq >> 8), uint8_t(~seq >> 16), uint8_t(~seq >> 24)};
        Record_append(body, 0x100 + (seq & 0xFF), data, 8, now_ms);
    }
    Frame_append(r.bytes, body.data(), body.size());
    out.push_back(std::move(r));
}

} // namespace ravik::sim
