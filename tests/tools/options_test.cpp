/*
 * Checks the table-driven option parser: splitting the words into options and operands, the usage
 * text, the number readers and the early search for the first operand. The parser tests share one
 * small table and build a writable argv from strings, with a program name first because parsing
 * starts after it.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace ravik::tools;

namespace {

// "device" and "driver" begin with the same letter but only one has a short form, so the cases can
// tell exact matching from matching by prefix.
constexpr Option Table[] = {
    {"device", 'd', "N", "which interface"},
    {"driver", 0, "PATH", "the driver library"},
    {"wait", 'w', nullptr, "wait for it"},
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;              // empty: parses
    std::vector<std::string> given; // "name=value" in order
    std::vector<std::string> operands;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Options : public ::testing::TestWithParam<Case> { };

TEST_P(Options, Parse)
{
    const Case& c = GetParam();
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Parsed_options parsed;
    EXPECT_EQ(Parse_options(int(argv.size()), argv.data(), Table, parsed), c.error);
    // After an expected error only the message is checked, not what was parsed before it.
    if (!c.error.empty()) return;
    std::vector<std::string> given;
    for (const Given_option& g : parsed.given) given.push_back(std::string(g.option->name) + "=" + g.value);
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(parsed.operands, c.operands);
}

// A value may be the next word, follow '=' or be joined to a short option, as in "-d2". A repeated
// option is kept each time, in order, so "-d2 -w -d 3" gives device=2, wait= and device=3. Options
// and operands may mix until "--", after which every word is an operand.
const Case Cases[] = {
    {"long_with_value", {"--device", "1", "x.hex"}, "", {"device=1"}, {"x.hex"}},
    {"long_equals", {"--driver=/a/b.so"}, "", {"driver=/a/b.so"}, {}},
    {"short_forms", {"-d2", "-w", "-d", "3"}, "", {"device=2", "wait=", "device=3"}, {}},
    {"mixed_with_operands", {"send", "123#11", "--wait", "1#R"}, "", {"wait="}, {"send", "123#11", "1#R"}},
    {"double_dash_ends_options", {"--", "--wait", "-"}, "", {}, {"--wait", "-"}},
    {"lone_dash_is_operand", {"-"}, "", {}, {"-"}},
    {"prefix_is_not_a_match", {"--dev", "1"}, "unknown option '--dev'", {}, {}},
    {"driver_is_not_device", {"--drive", "1"}, "unknown option '--drive'", {}, {}},
    {"unknown_short", {"-x"}, "unknown option '-x'", {}, {}},
    {"missing_value", {"--device"}, "option '--device' needs a value (N)", {}, {}},
    {"flag_with_value", {"--wait=1"}, "option '--wait' takes no value", {}, {}},
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, Options, ::testing::ValuesIn(Cases), [](const auto& info) { return info.param.name; });

TEST(Options, UsageListsEveryRow)
{
    const std::string usage = Options_usage(Table);
    // The row without a short form is indented by six spaces, the width of "  -d, ", so that the
    // long names line up.
    EXPECT_NE(usage.find("  -d, --device N"), std::string::npos);
    EXPECT_NE(usage.find("      --driver PATH"), std::string::npos);
    EXPECT_NE(usage.find("wait for it\n"), std::string::npos);
}

TEST(Options, Numbers)
{
    int64_t n = 0;
    EXPECT_TRUE(Parse_number("42", 0, 100, n));
    EXPECT_EQ(n, 42);
    // The whole text must be a decimal number in range: 101 is one past the limit, a leading space
    // or trailing letter is refused, and the last value would overflow int64_t.
    for (const char* bad : {"", "4x", "101", "-1", " 4", "0x10", "99999999999999999999"})
        EXPECT_FALSE(Parse_number(bad, 0, 100, n)) << bad;
}

TEST(Options, HexNumbersAndSeconds)
{
    int64_t n = 0;
    for (const auto& [text, value] : {std::pair {"0x10", 16}, {"0XfF", 255}, {"7", 7}}) {
        EXPECT_TRUE(Parse_number_or_hex(text, 0, 255, n)) << text;
        EXPECT_EQ(n, value) << text;
    }
    // A prefix needs at least one hex digit after it and no sign on either side; 0x100 is 256, one
    // above the limit.
    for (const char* bad : {"0x", "0x100", "0x-1", "0x1g", "x10", "-0x1", "0x123456789"})
        EXPECT_FALSE(Parse_number_or_hex(bad, 0, 255, n)) << bad;
    double s = 0;
    EXPECT_TRUE(Parse_seconds("0.25", s));
    EXPECT_EQ(s, 0.25);
    for (const char* bad : {"", "-1", "1s", "nan", "1e7"}) EXPECT_FALSE(Parse_seconds(bad, s)) << bad;
}

// The table is needed to tell a value from an operand: in "--device serve dump" the word "serve"
// belongs to the option, so "dump" is the first operand. With no operand, or an option still
// lacking its value, the result is empty.
TEST(Options, FirstOperandSkipsTheValuesOfOptions)
{
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"serve"}, "serve"},
        {{"--device", "serve", "dump"}, "dump"},
        {{"-d", "1", "serve"}, "serve"},
        {{"-d1", "serve"}, "serve"},
        {{"--device=1", "--wait", "serve"}, "serve"},
        {{"--", "--serve"}, "--serve"},
        {{"--driver"}, ""},
        {{}, ""},
    };
    for (const auto& [args, first] : rows) {
        std::vector<std::string> all {"program"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        EXPECT_EQ(First_operand(int(argv.size()), argv.data(), Table), first)
            << ::testing::PrintToString(args);
    }
}

} // namespace
