// The simulated interface, for the tests that have one.
#include "window_support.h"

#include "ravik_sim.h"
#include "sim_session.h"

#include <string>

using namespace ravik::loader;

// Takes a device count plus optional fault and baud; null for either becomes an empty string,
// since a std::string cannot be built from a null pointer.
void Start_simulator(int devices, const char* fault, const char* baud)
{
    test_support::Test_session().Start({{"RAVIK_SIM_DEVICES", std::to_string(devices)},
        {"RAVIK_SIM_FAULT", fault ? fault : ""}, {"RAVIK_SIM_BAUD", baud ? baud : ""}});
}

Image Sim_memory(int device)
{
    Image memory(Memory_size, 0);
    // Shrinks to the count returned, so a short read appears as a size difference in
    // First_difference.
    memory.resize(ravik_sim_flash(device, memory.data(), memory.size()));
    return memory;
}
