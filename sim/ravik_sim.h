/* In-process control of the simulated driver (libftd2xx.so built in sim/).
 * A test links ravik_sim_driver and calls these; the program's own
 * dlopen("libftd2xx.so") then finds the same loaded library. */
#ifndef RAVIK_SIM_H
#define RAVIK_SIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(RAVIK_SIM_BUILDING) && defined(_WIN32)
#define RAVIK_SIM_EXPORT __declspec(dllexport)
#elif defined(RAVIK_SIM_BUILDING)
#define RAVIK_SIM_EXPORT __attribute__((visibility("default")))
#else
#define RAVIK_SIM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Re-reads the RAVIK_SIM_* environment, resets every device and handle,
 * clears the log. */
RAVIK_SIM_EXPORT void ravik_sim_reset(void);

/* Copies device's program memory 0x0000..0x7F3F (erased 0xFF) into out;
 * returns the bytes copied (0 for an unknown device). */
RAVIK_SIM_EXPORT size_t ravik_sim_flash(int device, uint8_t* out, size_t size);

/* The last bytes the host wrote to the device since reset, oldest first: at
 * most the last 256 KiB (the RAVIK_SIM_LOG file, when asked for, has them
 * all). Returns how many are held; copies at most size of them. */
RAVIK_SIM_EXPORT size_t ravik_sim_host_written(int device, uint8_t* out, size_t size);

/* The device sends these raw bytes to the host (through the wire models,
 * without faults). Like everything the device sends, they are lost while
 * no handle on it is open. */
RAVIK_SIM_EXPORT void ravik_sim_inject(int device, const uint8_t* bytes, size_t n);

/* Bytes the device sent that the host has not read yet: on the wire, in
 * the chip or readable (0 for an unknown device). */
RAVIK_SIM_EXPORT size_t ravik_sim_unread(int device);

/* bit 0 DTR, bit 1 RTS; -1 for an unknown device. */
RAVIK_SIM_EXPORT int ravik_sim_lines(int device);

/* 1 while a handle on the device is open, else 0. */
RAVIK_SIM_EXPORT int ravik_sim_is_open(int device);

/* The device vanishes now: its calls fail with status 4, it can't be opened. */
RAVIK_SIM_EXPORT void ravik_sim_unplug(int device);

/* steady_clock time in ns when the traffic record with this sequence number
 * became readable by the host (0 if unknown). The times of the last 16384
 * records are held. */
RAVIK_SIM_EXPORT uint64_t ravik_sim_delivery_ns(uint32_t sequence);

/* steady_clock time in ns when the last byte of that record left the wire
 * and reached the USB chip, before the chip's latency timer (0 if unknown). */
RAVIK_SIM_EXPORT uint64_t ravik_sim_arrival_ns(uint32_t sequence);

/* steady_clock time in ns when the device's acknowledgement of the number-th
 * CAN frame it was given to send (from 0, since reset) reached the USB chip,
 * before the chip's latency timer (0 if unknown). The last 16384 are held. */
RAVIK_SIM_EXPORT uint64_t ravik_sim_transmit_ack_ns(int device, uint32_t number);

/* Bytes of memory the logs above hold now, every device's together: bounded
 * however long the process runs. */
RAVIK_SIM_EXPORT size_t ravik_sim_log_bytes(void);

/* Moves the simulator's clock forward by ns: wire, latency, traffic and
 * unplug times pass at once (tests use it instead of sleeping). The times
 * above are on this clock: steady_clock plus every advance so far. */
RAVIK_SIM_EXPORT void ravik_sim_advance(uint64_t ns);

/* CPU time in ns used so far by the simulated interface's own thread (named
 * ravik-sim where threads have names): it plays the chip's packets and
 * signals the host's event, as the chip and its kernel driver do outside the
 * host process. Counted from the library's load, as of the thread's last
 * wake-up; benchmarks take it off the process's CPU to give the host's. */
RAVIK_SIM_EXPORT uint64_t ravik_sim_interface_cpu_ns(void);

/* How often that thread woke up so far, counted from the library's load. */
RAVIK_SIM_EXPORT uint64_t ravik_sim_interface_wakeups(void);

#ifdef __cplusplus
}
#endif

#endif
