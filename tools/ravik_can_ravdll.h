// Run-time binding of RAVDLL, the way a host program uses it: load the
// library by name and resolve its eleven exports.
#pragma once

#include "ravdll.h"

#include <string>

struct Ravdll_exports {
    decltype(&::Construct_Commdev) Construct_Commdev;
    decltype(&::Register_resive_event) Register_resive_event;
    decltype(&::Register_error_event) Register_error_event;
    decltype(&::Get_number_connected_device) Get_number_connected_device;
    decltype(&::Get_name_device) Get_name_device;
    decltype(&::Start_Commdev) Start_Commdev;
    decltype(&::Stop_Commdev) Stop_Commdev;
    decltype(&::Send_CAN) Send_CAN;
    decltype(&::Select_line) Select_line;
    decltype(&::Set_line_status) Set_line_status;
    decltype(&::Set_BR) Set_BR;
};

// Loads RAVDLL from `path`, or when null from the executable's ../lib and then
// the platform's standard search. On failure returns false and says why in
// `problem` (places tried, or the missing export).
bool Load_ravdll(const char* path, Ravdll_exports& out, std::string& problem);

// Platform half (ravik_can_ravdll_posix.cpp / _win.cpp).
extern const char* const Ravdll_library_name;
// Folder of the running executable, with a trailing separator; empty if unknown.
std::string Executable_folder();
