// Declarations of the D2XX driver entry points this system uses, written from
// the driver's published call contract. Shared by the code that loads a driver
// and by the drivers this project ships (simulated, serial port).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define FT_CALL __stdcall
#else
#define FT_CALL
#endif

using FT_HANDLE = void*; // pointer-sized on every platform
using FT_STATUS = uint32_t;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

enum : uint32_t { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };

// The driver's device-information node. Description at offset 32 on every
// platform; 100 bytes with 32-bit handles, 104 with 64-bit ones.
struct FT_DEVICE_LIST_INFO_NODE {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID;
    uint32_t LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32);
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == (sizeof(FT_HANDLE) == 8 ? 104 : 100));

// Entry point signatures, in the order the entry table resolves them.
extern "C" {
using FT_CreateDeviceInfoList_fn = FT_STATUS(FT_CALL*)(uint32_t* count);
using FT_GetDeviceInfoList_fn = FT_STATUS(FT_CALL*)(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count);
using FT_Open_fn = FT_STATUS(FT_CALL*)(int index, FT_HANDLE* handle);
using FT_Close_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle);
using FT_Read_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got);
using FT_Write_fn = FT_STATUS(FT_CALL*)(
    FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written);
using FT_SetBaudRate_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint32_t baud);
using FT_SetDataCharacteristics_fn = FT_STATUS(FT_CALL*)(
    FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity);
using FT_SetTimeouts_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms);
using FT_SetFlowControl_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
using FT_GetQueueStatus_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint32_t* available);
using FT_Purge_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint32_t mask);
using FT_SetDtr_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle);
using FT_ClrDtr_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle);
using FT_SetRts_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle);
using FT_ClrRts_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle);
// Optional: not every driver has it; callers never require it.
using FT_SetLatencyTimer_fn = FT_STATUS(FT_CALL*)(FT_HANDLE handle, uint8_t ms);
}
