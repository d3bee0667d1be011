// Declarations of the D2XX driver entry points this system uses, written from
// the driver's published call contract. Shared by the code that loads a driver
// and by the drivers this project ships (simulated, serial port).
//
// Every entry point returns the driver's status word, FT_STATUS: 0 success,
// 1 invalid handle, anything else a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#if defined(_WIN32)
#define FT_CALL __stdcall
#else
#define FT_CALL
#endif

// The driver library's platform name, found through the system's search.
#if defined(_WIN32)
inline constexpr char Driver_library_name[] = "ftd2xx.dll";
#else
inline constexpr char Driver_library_name[] = "libftd2xx.so";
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
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

enum : uint32_t { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };

// Event notification: what the driver signals the event for.
enum : uint32_t { FT_EVENT_RXCHAR = 1, FT_EVENT_MODEM_STATUS = 2 };

// The parameter of FT_SetEventNotification. On Windows it is an event
// handle (the driver sets the event). Elsewhere it points to this structure,
// laid out as the driver's contract documents it: the driver locks eMutex,
// signals eCondVar and unlocks. iVar belongs to the caller; the drivers this
// project ships also set it to 1 before signalling, so that a waiter can
// tell a signal that came before it started waiting.
#if !defined(_WIN32)
struct EVENT_HANDLE {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};
#endif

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

// The entry points, each written once as X(name, return type, parameters),
// in the order a driver's names are resolved. Everything else (driver
// prototypes, function-pointer types, the entry table, its names and stubs)
// is generated from these lists.
//
// Required: every driver has them.
#define FT_REQUIRED_ENTRIES(X)                                                                               \
    X(FT_CreateDeviceInfoList, FT_STATUS, (uint32_t * count))                                                \
    X(FT_GetDeviceInfoList, FT_STATUS, (FT_DEVICE_LIST_INFO_NODE * nodes, uint32_t * count))                 \
    X(FT_Open, FT_STATUS, (int index, FT_HANDLE* handle))                                                    \
    X(FT_Close, FT_STATUS, (FT_HANDLE handle))                                                               \
    X(FT_Read, FT_STATUS, (FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got))                   \
    X(FT_Write, FT_STATUS, (FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written))        \
    X(FT_SetBaudRate, FT_STATUS, (FT_HANDLE handle, uint32_t baud))                                          \
    X(FT_SetDataCharacteristics, FT_STATUS, (FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity))  \
    X(FT_SetTimeouts, FT_STATUS, (FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms))                    \
    X(FT_SetFlowControl, FT_STATUS, (FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff))            \
    X(FT_GetQueueStatus, FT_STATUS, (FT_HANDLE handle, uint32_t * available))                                \
    X(FT_Purge, FT_STATUS, (FT_HANDLE handle, uint32_t mask))                                                \
    X(FT_SetDtr, FT_STATUS, (FT_HANDLE handle))                                                              \
    X(FT_ClrDtr, FT_STATUS, (FT_HANDLE handle))                                                              \
    X(FT_SetRts, FT_STATUS, (FT_HANDLE handle))                                                              \
    X(FT_ClrRts, FT_STATUS, (FT_HANDLE handle))
// Optional: used where a driver has them, never required.
//
// FT_GetOpenError is the drivers' of this project only (the serial-port
// driver's): why the last FT_Open of listed device `index` in this process
// failed, as the system's error number of the driver's platform (errno:
// EACCES or EPERM no permission, EBUSY held by another program, ENOENT,
// ENODEV or ENXIO gone, ...), 0 when it opened or was never tried. Status
// FT_DEVICE_NOT_FOUND for an index outside the list. FT_Open's own status
// cannot say this: it has one word, FT_DEVICE_NOT_OPENED, for a port that
// is busy and one the user may not open.
//
// FT_GetDevicePath is the serial-port driver's too: the port behind listed
// device `index` (its tty path, NUL-terminated, cut to `size`), as of the
// last FT_CreateDeviceInfoList; FT_DEVICE_NOT_FOUND for an index not listed.
#define FT_OPTIONAL_ENTRIES(X)                                                                               \
    X(FT_SetLatencyTimer, FT_STATUS, (FT_HANDLE handle, uint8_t ms))                                         \
    X(FT_SetChars, FT_STATUS,                                                                                \
        (FT_HANDLE handle, uint8_t event, uint8_t event_enabled, uint8_t error, uint8_t error_enabled))      \
    X(FT_SetEventNotification, FT_STATUS, (FT_HANDLE handle, uint32_t mask, void* parameter))                \
    X(FT_GetOpenError, FT_STATUS, (int index, uint32_t * error))                                             \
    X(FT_GetDevicePath, FT_STATUS, (int index, char* path, uint32_t size))
#define FT_ENTRIES(X) FT_REQUIRED_ENTRIES(X) FT_OPTIONAL_ENTRIES(X)

// Function-pointer types: FT_Open_fn and so on.
#define FT_ENTRY_TYPE(name, result, parameters) using name##_fn = result(FT_CALL*) parameters;
extern "C" {
FT_ENTRIES(FT_ENTRY_TYPE)
}
#undef FT_ENTRY_TYPE
