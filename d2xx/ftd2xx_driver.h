// The D2XX entry points as the driver libraries this project ships (simulated,
// serial port) export them, generated from the list in ftd2xx_api.h. Their
// tests call them directly; programs reach them through the run-time loading
// in device access. Every entry point returns an FT_STATUS.
#pragma once

#include "ftd2xx_api.h"

#if defined(FT_DRIVER_BUILDING) && defined(_WIN32)
#define FT_DRIVER_API __declspec(dllexport)
#elif defined(FT_DRIVER_BUILDING)
#define FT_DRIVER_API __attribute__((visibility("default")))
#else
#define FT_DRIVER_API
#endif

#define FT_DRIVER_PROTOTYPE(name, result, parameters) FT_DRIVER_API result FT_CALL name parameters;
extern "C" {
FT_ENTRIES(FT_DRIVER_PROTOTYPE)
}
#undef FT_DRIVER_PROTOTYPE
