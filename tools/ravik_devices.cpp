// ravik-devices: lists the interfaces the driver sees, with their descriptions.
#include "device_access/device_access.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* driver = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
            driver = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ravik-devices [--driver PATH]\n");
            return 64;
        }
    }
    if (!(driver ? Load_driver_from(driver) : Load_driver())) {
        std::fprintf(stderr, "ravik-devices: cannot load the driver library (%s)\n",
            driver ? driver : Driver_library_name);
        return 3;
    }
    const int32_t count = Enumerate_devices();
    if (count == 0) {
        std::printf("No interface attached.\n");
        return 3;
    }
    for (int32_t i = 0; i < count; ++i) std::printf("%d  %s\n", i, Device_description(i));
    return 0;
}
