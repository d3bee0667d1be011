// The simulated interface's environment for a test: the RAVIK_SIM_* variables
// it reads, from the simulator's own list, so that none of the caller's
// reaches a test unless the test sets it itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Name and value; an empty value leaves the variable unset.
using Sim_settings = std::vector<std::pair<std::string, std::string>>;

// Sets a variable of this process; an empty value removes it.
void Set_variable(const std::string& name, const std::string& value);
// Removes every variable the simulated interface reads.
void Clear_sim_variables();
// Clears them, then sets `settings` in order (a later entry for a name wins).
void Set_sim_variables(const Sim_settings& settings);
// True when `entry` ("NAME=value") sets a variable the simulated interface reads.
bool Is_sim_variable_entry(const std::string& entry);

// For tests whose programs run the simulator in processes of their own: the
// variables are set for the object's life (children inherit them) and
// cleared at its end.
class Sim_environment {
public:
    explicit Sim_environment(const Sim_settings& settings = {}) { Set_sim_variables(settings); }
    ~Sim_environment() { Clear_sim_variables(); }
    Sim_environment(const Sim_environment&) = delete;
    Sim_environment& operator=(const Sim_environment&) = delete;
};

} // namespace test_support
