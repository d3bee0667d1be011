// The D2XX entry points as the driver libraries this project ships (simulated,
// serial port) export them. Their tests call them directly; programs reach
// them through the run-time loading in device access.
#pragma once

#include "device_access/ftd2xx_api.h"

#if defined(FT_DRIVER_BUILDING) && defined(_WIN32)
#define FT_DRIVER_API __declspec(dllexport)
#elif defined(FT_DRIVER_BUILDING)
// Keeps the entry points open to lookup by name even when the library is built with hidden
// visibility.
#define FT_DRIVER_API __attribute__((visibility("default")))
#else
#define FT_DRIVER_API
#endif

extern "C" {
// C linkage keeps C++ mangling off the names, which Bind looks up as plain text.
FT_DRIVER_API FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count);
// Read_device_list sizes nodes from the count FT_CreateDeviceInfoList gave, then keeps the smaller
// of that and the count returned here.
FT_DRIVER_API FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count);
FT_DRIVER_API FT_STATUS FT_CALL FT_Open(int index, FT_HANDLE* handle);
FT_DRIVER_API FT_STATUS FT_CALL FT_Close(FT_HANDLE handle);
// Device_read_waiting asks for no more than the queue holds: with 10 bytes queued and room for 64
// it requests 10.
FT_DRIVER_API FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got);
FT_DRIVER_API FT_STATUS FT_CALL FT_Write(
    FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetDataCharacteristics(
    FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
FT_DRIVER_API FT_STATUS FT_CALL FT_GetQueueStatus(FT_HANDLE handle, uint32_t* available);
// The mask bits combine: FT_PURGE_RX | FT_PURGE_TX is 3 and drops both directions.
FT_DRIVER_API FT_STATUS FT_CALL FT_Purge(FT_HANDLE handle, uint32_t mask);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetDtr(FT_HANDLE handle);
FT_DRIVER_API FT_STATUS FT_CALL FT_ClrDtr(FT_HANDLE handle);
FT_DRIVER_API FT_STATUS FT_CALL FT_SetRts(FT_HANDLE handle);
FT_DRIVER_API FT_STATUS FT_CALL FT_ClrRts(FT_HANDLE handle);
// Ask_chip_timing ignores the status, so a driver may refuse this without failing the open.
FT_DRIVER_API FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
// Can_flavour leads to the arguments 0xAD, 1, 0, 0: event character on, error character off.
FT_DRIVER_API FT_STATUS FT_CALL FT_SetChars(
    FT_HANDLE handle, uint8_t event, uint8_t event_enabled, uint8_t error, uint8_t error_enabled);
}
