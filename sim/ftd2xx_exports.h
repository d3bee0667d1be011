// The D2XX entry points as the simulated driver exports them. The simulator's
// own tests call them directly; programs reach them through dlopen.
#pragma once

#include "device_access/ftd2xx_api.h"

#if defined(RAVIK_SIM_BUILDING) && defined(_WIN32)
// The export table entry lets a program that loads the DLL find each function by name.
#define SIM_API __declspec(dllexport)
#elif defined(RAVIK_SIM_BUILDING)
// Default visibility keeps the symbols findable by dlsym even in a library built with hidden
// visibility.
#define SIM_API __attribute__((visibility("default")))
#else
#define SIM_API
#endif

extern "C" {
SIM_API FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count);
// `nodes` needs room for every simulated device: `count` is only written, never read as a
// capacity.
SIM_API FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count);
SIM_API FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle);
SIM_API FT_STATUS FT_CALL FT_Close(FT_HANDLE handle);
// Blocks until `count` bytes arrived or the read time-out passed; a time-out is still FT_OK, with
// the shorter length in `got`. A time-out of 0 returns at once with what is waiting.
SIM_API FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got);
SIM_API FT_STATUS FT_CALL FT_Write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written);
SIM_API FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud);
SIM_API FT_STATUS FT_CALL FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity);
SIM_API FT_STATUS FT_CALL FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms);
SIM_API FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
SIM_API FT_STATUS FT_CALL FT_GetQueueStatus(FT_HANDLE handle, uint32_t* available);
// `mask` combines FT_PURGE_RX and FT_PURGE_TX.
SIM_API FT_STATUS FT_CALL FT_Purge(FT_HANDLE handle, uint32_t mask);
SIM_API FT_STATUS FT_CALL FT_SetDtr(FT_HANDLE handle);
SIM_API FT_STATUS FT_CALL FT_ClrDtr(FT_HANDLE handle);
SIM_API FT_STATUS FT_CALL FT_SetRts(FT_HANDLE handle);
SIM_API FT_STATUS FT_CALL FT_ClrRts(FT_HANDLE handle);
SIM_API FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
}
