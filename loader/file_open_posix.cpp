#include "loader/file_open.h"

std::FILE* Open_for_reading(const char* path) { return std::fopen(path, "rb"); }
