#include "link_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ravik::tools;

namespace {

// "wait" is the one option here that is not a link setting; it stands for a program's own option
// and must be left untaken.
constexpr Option Table[] = {
    {"device", 'd', "N", ""},
    {"bitrate", 0, "R", ""},
    {"line", 0, "L", ""},
    {"status", 0, "S", ""},
    {"library", 0, "PATH", ""},
    {"wait", 0, nullptr, ""},
};

struct Row {
    std::vector<std::string> args;
    bool valid;
    int32_t device;
    std::optional<int32_t> bitrate, line, status;
    std::string library;
};

const Row Rows[] = {
    {{}, true, 0, {}, {}, {}, ""},
    {{"-d", "2", "--bitrate", "500000", "--line=1", "--status", "0x7F"}, true, 2, 500000, 1, 0x7F, ""},
    {{"--device", "0x10", "--library", "/x/RAVDLL.so"}, true, 16, {}, {}, {}, "/x/RAVDLL.so"},
    {{"--bitrate", "0"}, false, 0, {}, {}, {}, ""},
    {{"--line", "256"}, false, 0, {}, {}, {}, ""},
    {{"--status", "0x100"}, false, 0, {}, {}, {}, ""},
    {{"--device", "-1"}, false, 0, {}, {}, {}, ""},
    {{"--device", "0x"}, false, 0, {}, {}, {}, ""},
    {{"--device", "2147483648"}, false, 0, {}, {}, {}, ""},
    // The library's selectors: index:N; serial:S is chosen once the library is loaded.
    {{"--device", "index:3"}, true, 3, {}, {}, {}, ""},
    {{"--device", "index:x"}, false, 0, {}, {}, {}, ""},
    {{"--device", "serial:A1"}, true, 0, {}, {}, {}, ""},
    {{"--device", "serial:"}, false, 0, {}, {}, {}, ""},
    {{"--device", "RAVIK USB-CAN A"}, false, 0, {}, {}, {}, ""},
};

TEST(Link_settings, TakesItsOwnRows)
{
    for (const Row& row : Rows) {
        std::vector<std::string> args {"program", "--wait"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        // These pointers refer to the strings' own buffers, so args must not change while argv is
        // in use.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        Parsed_options parsed;
        ASSERT_EQ(Parse_options(int(argv.size()), argv.data(), Table, parsed), "");
        Link_settings s;
        bool all_valid = true;
        for (const Given_option& g : parsed.given) {
            bool valid = false;
            std::string reason;
            const bool taken = Take_link_option(g, s, valid, reason);
            EXPECT_EQ(taken, std::string(g.option->name) != "wait") << g.option->name;
            if (taken) all_valid = all_valid && valid;
        }
        EXPECT_EQ(all_valid, row.valid);
        if (!row.valid) continue;
        EXPECT_EQ(s.device, row.device);
        EXPECT_EQ(s.bitrate, row.bitrate);
        EXPECT_EQ(s.line, row.line);
        EXPECT_EQ(s.status, row.status);
        EXPECT_EQ(s.library, row.library);
    }
}

} // namespace
