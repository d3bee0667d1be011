// Bootloader transfer: greets the resident bootloader on the current device
// and streams the flash image to it in 64-byte blocks, on a worker thread.
//
// The caller drives the time-outs with Transfer_tick() every millisecond and
// watches done / no_answer (reading and clearing them) and next_address.
#pragma once

#include "loader/hex_reader.h"

#include <atomic>
#include <cstdint>

constexpr int32_t Block_size = 64;
constexpr uint8_t Greeting = 0xC1;
constexpr uint8_t Greeting_reply[2] = {'C', 'K'};
constexpr uint8_t Block_reply = 'K';
constexpr int32_t Greeting_retries = 100; // repeats after the first greeting
constexpr int32_t Greeting_ticks = 5;
constexpr int32_t Block_retries = 10;
constexpr int32_t Block_ticks = 1000;
constexpr int32_t Block_count = Image_window / Block_size; // 509
constexpr int32_t Block_frame_size = Block_size + 5;       // 00 addrH addrL count data checksum
// GOTO 0x7F40, the bootloader's entry, as the image's first instruction.
constexpr uint8_t Bootloader_jump[4] = {0xA0, 0xEF, 0x3F, 0xF0};

// The loader's single flash image: Read_hex_file fills it, the transfer sends it.
extern uint8_t Flash_image[65536];

// Shared between the caller's thread and the worker; the buffers belong to
// the worker once it runs.
struct Transfer_state {
    std::atomic<bool> running {false};
    std::atomic<bool> done {false};           // set at the end; the caller clears it
    std::atomic<bool> no_answer {false};      // set when the device gave up answering; the caller clears it
    std::atomic<int32_t> state {0};           // 1 waiting for 'C','K'; 2 waiting for 'K'
    std::atomic<uint32_t> expected_reply {0}; // bytes to wait for
    std::atomic<int32_t> retry_reload {0};
    std::atomic<int32_t> retries_left {0};
    std::atomic<int32_t> countdown {0}; // ticks before the frame in flight is repeated
    std::atomic<int32_t> timeout_reload {0};
    std::atomic<int32_t> last_length {0};
    std::atomic<int32_t> next_address {0}; // next block to send; the progress
    uint8_t transmit[256] = {};
    uint8_t receive[256] = {};
};
extern Transfer_state Transfer;

// Begins a transfer of Flash_image on the current device (already opened).
// Ignored while a transfer is running; joins the previous, finished worker.
void Start_transfer();
// One tick of the caller's 1 ms timer: decrements the countdown while above 0.
void Transfer_tick();
// Waits for the worker to end. A transfer still running is stopped first
// (lines cleared, device closed, neither flag set). For a clean exit.
void Transfer_join();

// The protocol steps, run by Start_transfer and the worker.
void Send_frame(int32_t length);
void Repeat_frame();
void Send_block();
void Transfer_worker();
