/* RAVDLL's exports as one list, for code that needs all of them: a host that
 * loads the library at run time and resolves each export by name, and the
 * build, which writes the library's linker export lists from it.
 *
 * RAVDLL_EXPORTS(X) calls X(name, result type, (parameters)) once per export,
 * in the order of ravdll.h. Keep one export per line: the build and the tests
 * read this list as text too. The prototypes in ravdll.h are the ones a host
 * sees; a compile-time check in the run-time loader holds the two together. */
#ifndef RAVDLL_EXPORTS_H
#define RAVDLL_EXPORTS_H

#include "ravdll.h"

/* clang-format off */
#define RAVDLL_EXPORTS(X) \
    X(Construct_Commdev, ravdll_bool, (void)) \
    X(Register_resive_event, void, (Ravdll_receive_callback callback)) \
    X(Register_error_event, void, (Ravdll_error_callback callback)) \
    X(Get_number_connected_device, int32_t, (void)) \
    X(Get_name_device, void, (const char** name, int32_t index)) \
    X(Start_Commdev, void, (int32_t index)) \
    X(Stop_Commdev, void, (void)) \
    X(Send_CAN, ravdll_bool, (uint32_t identifier, const uint8_t* data, int32_t length)) \
    X(Select_line, ravdll_bool, (uint32_t line)) \
    X(Set_line_status, ravdll_bool, (uint32_t status)) \
    X(Set_BR, ravdll_bool, (int32_t rate))
/* clang-format on */

#endif
