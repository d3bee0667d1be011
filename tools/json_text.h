// JSON text for the programs' machine-readable output.
#pragma once

#include <string>

namespace ravik::tools {

// `text` as a JSON string, quotes included; control bytes as \u00XX.
std::string Json_string(const std::string& text);

} // namespace ravik::tools
