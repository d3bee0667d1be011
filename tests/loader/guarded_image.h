// A flash image followed by guard bytes that no write into the image may reach.
#pragma once

#include "hex_reader.h"

#include <cstring>

struct Guarded_image {
    ravik::loader::Flash_image image;
    uint8_t guard[65536 - ravik::loader::Image_window];

    void Fill(uint8_t value)
    {
        image.bytes.fill(value);
        std::memset(guard, value, sizeof guard);
    }
};
