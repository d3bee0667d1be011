/*
 * Pins the module by an address inside it, so the library's file name does not matter.
 */
#include "module.h"

#include <windows.h>

namespace ravik::ravdll {

void Pin_library()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
        reinterpret_cast<LPCWSTR>(&Pin_library), &self);
}

} // namespace ravik::ravdll
