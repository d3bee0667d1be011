/* RAVDLL's exports as lists, for code that needs all of them: a host that
 * loads the library at run time and resolves each export by name, and the
 * build, which writes the library's linker export lists from them.
 *
 * RAVDLL_EXPORTS(X) calls X(name, result type, (parameters)) once for each of
 * the eleven flat exports, RAVDLL_LINK_EXPORTS(X) once for each call on link
 * handles, RAVDLL_ALL_EXPORTS(X) for both, in the order of ravdll.h. Keep one
 * export per line: the build and the tests read these lists as text too. The prototypes in ravdll.h are the ones a host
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

#define RAVDLL_LINK_EXPORTS(X) \
    X(Ravdll_list_interfaces, int32_t, (int32_t* count)) \
    X(Ravdll_get_interface, int32_t, (int32_t index, Ravdll_interface* info)) \
    X(Ravdll_choose_interface, int32_t, (const char* selector, int32_t* index, char* message, int32_t size)) \
    X(Ravdll_open_link, int32_t, (const char* selector, const Ravdll_callbacks* callbacks, void* context, Ravdll_link* link, char* message, int32_t size)) \
    X(Ravdll_close_link, int32_t, (Ravdll_link link)) \
    X(Ravdll_send_frame, int32_t, (Ravdll_link link, uint32_t identifier, const uint8_t* data, int32_t length, uint32_t* sequence)) \
    X(Ravdll_set_bit_rate, int32_t, (Ravdll_link link, int32_t rate)) \
    X(Ravdll_select_line, int32_t, (Ravdll_link link, uint32_t line)) \
    X(Ravdll_set_line_status, int32_t, (Ravdll_link link, uint32_t status)) \
    X(Ravdll_wait_sent, int32_t, (Ravdll_link link, int32_t timeout_ms)) \
    X(Ravdll_status_text, const char*, (int32_t status))

#define RAVDLL_ALL_EXPORTS(X) RAVDLL_EXPORTS(X) RAVDLL_LINK_EXPORTS(X)
/* clang-format on */

#endif
