// ravik-can gateway: the parts that need no kernel. SocketCAN's frame layout
// and its conversion to and from RAVDLL's frames, the rule that keeps the
// interface's returns of sent frames off the SocketCAN interface, the
// options and the statistics.
#pragma once

#include "link_settings.h"
#include "ravik_can_frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ravik::gateway {

using tools::Can_filter;
using tools::Can_frame;
using tools::Link_settings;

// The kernel's struct can_frame, byte for byte (linux/can.h); the Linux half
// checks the layout against the kernel's header.
struct Socketcan_frame {
    uint32_t can_id; // identifier with the flags below
    uint8_t len;     // 0-8
    uint8_t pad;
    uint8_t res0;
    uint8_t len8_dlc;
    uint8_t data[8];
};

constexpr uint32_t Socketcan_extended = 0x80000000u; // CAN_EFF_FLAG
constexpr uint32_t Socketcan_remote = 0x40000000u;   // CAN_RTR_FLAG
constexpr uint32_t Socketcan_error = 0x20000000u;    // CAN_ERR_FLAG
constexpr uint32_t Socketcan_extended_mask = 0x1FFFFFFFu;
constexpr uint32_t Socketcan_standard_mask = 0x7FFu;
// Error classes in an error frame's identifier (linux/can/error.h).
constexpr uint32_t Socketcan_error_bus_off = 0x40u;    // CAN_ERR_BUSOFF
constexpr uint32_t Socketcan_error_restarted = 0x100u; // CAN_ERR_RESTARTED
constexpr uint8_t Socketcan_error_length = 8;          // CAN_ERR_DLC
// What one read of a raw socket gives: a classic frame, or a CAN FD frame
// when the socket takes them (CAN_MTU, CANFD_MTU).
constexpr size_t Socketcan_classic_size = 16;
constexpr size_t Socketcan_fd_size = 72;

// A frame from the interface as SocketCAN carries it.
Socketcan_frame To_socketcan(const Can_frame& frame);

// What a message read from the SocketCAN interface is to the gateway.
enum class Read_kind {
    frame,       // a classic data or remote frame: `frame` holds it
    fd_refused,  // a CAN FD frame: never truncated, refused
    error_frame, // an error frame: not a frame for the bus
    malformed,   // a size or length no classic frame has
};
struct Read_message {
    Read_kind kind;
    Can_frame frame; // when kind is frame
};
Read_message From_socketcan(const void* bytes, size_t size);

// The error frames the gateway writes when the link goes and when it is back.
Socketcan_frame Link_lost_frame();
Socketcan_frame Link_back_frame();

// Frames the gateway sent through the interface that it expects back, when
// the interface returns every frame it sends. The return of a frame another
// program wrote to the SocketCAN interface is not written there again: the
// other programs there already saw the frame when it was written.
//
// The interface returns frames in the order it sent them, among the frames
// it receives from the bus. A received frame equal to an expected one is
// taken as its return; expected frames before it are taken as not coming
// back. An expected frame not back within `patience` is forgotten, so an
// interface that returns nothing cannot keep a later bus frame off.
class Echo_matcher {
public:
    using Clock = std::chrono::steady_clock;

    Echo_matcher(bool interface_echoes, Clock::duration patience, size_t limit = 4096)
        : echoes_(interface_echoes), patience_(patience), limit_(limit)
    {
    }
    // A frame RAVDLL queued.
    void Sent(const Can_frame& frame, Clock::time_point now);
    // A frame from the interface: true when it is the return of a sent frame.
    bool Is_return(const Can_frame& frame, Clock::time_point now);
    // The link restarted: nothing sent before comes back.
    void Clear() { expected_.clear(); }

    uint64_t returns() const { return returns_; }
    uint64_t missing() const { return missing_; }
    size_t waiting() const { return expected_.size(); }

private:
    struct Expected {
        Can_frame frame;
        Clock::time_point sent;
    };
    void Expire(Clock::time_point now);

    bool echoes_;
    Clock::duration patience_;
    size_t limit_;
    std::deque<Expected> expected_;
    uint64_t returns_ = 0, missing_ = 0;
};

bool Same_can_frame(const Can_frame& a, const Can_frame& b);

// A network interface name the kernel takes: 1-15 bytes, no '/', ':' or
// white space, not "." or "..". Returns an empty string or what is wrong.
std::string Check_interface_name(const std::string& name);

struct Gateway_options : Link_settings {
    std::string interface; // the SocketCAN interface
    std::vector<Can_filter> filters;
    bool create = false;
    bool keep_going = false;
    bool interface_echoes = true;
    int receive_buffer = 16 << 20; // bytes asked for the raw socket's buffer
};

// True when the command line asks for the gateway subcommand.
bool Gateway_requested(int argc, char** argv);

struct Gateway_parse {
    int exit_code = -1;  // -1: run; else the code to exit with (0 after --help)
    std::string message; // for stderr when exit_code > 0
};
Gateway_parse Parse_gateway_command_line(int argc, char** argv, Gateway_options& out);

std::string Gateway_usage();

struct Gateway_stats {
    uint64_t to_interface = 0;   // frames from the link written to the SocketCAN interface
    uint64_t from_interface = 0; // frames read there and queued with Send_CAN
    uint64_t filtered = 0;       // frames from the link the filters kept back
    uint64_t returns = 0;        // returns of sent frames not written again
    uint64_t fd_refused = 0;     // CAN FD frames refused
    uint64_t not_frames = 0;     // error frames and malformed messages read, ignored
    uint64_t kernel_dropped = 0; // frames the kernel dropped before the gateway read them
    uint64_t write_failed = 0;   // frames the SocketCAN interface did not take
    uint64_t waits = 0;          // times RAVDLL's queue was full and reading stopped
    uint64_t link_losses = 0;
    uint64_t error_frames = 0;  // error frames written to IF (bus-off, restarted)
    uint64_t error_retries = 0; // writes of them IF did not take at once
};

// "ravik0 <-> vcan0: 12 frames to vcan0, 10 from vcan0, ..."
std::string Stats_text(const Gateway_stats& s, int32_t device, const std::string& interface);

} // namespace ravik::gateway
