/*
 * Edits this process's environment for the simulator; clearing and recognising variables both walk
 * the simulator's own name list, so a name added there is covered here too.
 */
#include "sim_environment.h"

#include "sim_config.h"

#include <cstdlib>

using namespace ravik::sim;

namespace test_support {

void Set_variable(const std::string& name, const std::string& value)
{
    // On Windows the tests' POSIX layer maps both calls to _putenv_s.
    if (value.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), value.c_str(), 1);
}

void Clear_sim_variables()
{
    for (const char* name : Sim_variable_names) Set_variable(name, "");
}

void Set_sim_variables(const Sim_settings& settings)
{
    Clear_sim_variables();
    for (const auto& [name, value] : settings) Set_variable(name, value);
}

bool Is_sim_variable_entry(const std::string& entry)
{
    // The '=' is part of the comparison, so a longer variable name that merely begins with a
    // listed one does not match.
    for (const std::string name : Sim_variable_names)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

} // namespace test_support
