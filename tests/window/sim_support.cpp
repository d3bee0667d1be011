// The simulated interface, for the tests that have one.
#include "window_support.h"

#include "sim/ravik_sim.h"

#include <cstdlib>
#include <string>

void Sim_world(int devices, const char* fault, const char* baud)
{
    setenv("RAVIK_SIM_DEVICES", std::to_string(devices).c_str(), 1);
    if (fault)
        setenv("RAVIK_SIM_FAULT", fault, 1);
    else
        unsetenv("RAVIK_SIM_FAULT");
    if (baud)
        setenv("RAVIK_SIM_BAUD", baud, 1);
    else
        unsetenv("RAVIK_SIM_BAUD");
    unsetenv("RAVIK_SIM_LATENCY");
    ravik_sim_reset();
}

Image Sim_memory(int device)
{
    Image memory(Memory_size, 0);
    memory.resize(ravik_sim_flash(device, memory.data(), memory.size()));
    return memory;
}
