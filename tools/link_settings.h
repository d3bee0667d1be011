// What every ravik-can command that starts the link is told on its command
// line, and applying the line settings once the link is up.
#pragma once

#include "ravdll_client.h"
#include "options.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ravik::tools {

struct Link_settings {
    int32_t device = 0;
    std::string serial; // --device serial:S: the interface with this serial number, wherever it is listed
    std::optional<int32_t> bitrate, line, status;
    std::string library; // RAVDLL to load; empty: the one beside the program
};

// Takes the option when it is one of the table rows "device", "bitrate",
// "line", "status" or "library" (numbers in decimal or 0x hex); `valid` says
// whether its value is good, and `reason` why not when there is more to say
// than a bad number (a bit rate the interface cannot make, with the nearest
// it can). False for any other row.
bool Take_link_option(const Given_option& given, Link_settings& settings, bool& valid, std::string& reason);

// With --device serial:S, finds the interface's index in a fresh listing
// (into `device`); false and `problem` (naming the interfaces listed) when
// none or several have it. True at once without.
bool Choose_link_device(
    const ravik::ravdll_client::Ravdll_exports& exports, Link_settings& settings, std::string& problem);

// Loads the RAVDLL the settings name; false and `problem` when it cannot.
bool Load_link_library(
    const Link_settings& settings, ravik::ravdll_client::Ravdll_exports& exports, std::string& problem);

// Queues the line settings given, line first: the bit rate and status apply
// to the selected line. Returns null, or what was refused ("line selection",
// "bit rate", "line status"); the library tells why on its error callback.
const char* Apply_line_settings(
    const ravik::ravdll_client::Ravdll_exports& exports, const Link_settings& settings);

} // namespace ravik::tools
