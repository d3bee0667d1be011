/*
 * Parses command lines against a table of options and formats the same table as usage text.
 * Parse_options records each option as a pointer to its table row, so the table must outlive the
 * parsed result. First_operand scans separately and reports no errors, which lets a subcommand be
 * found before its own table is applied. The number parsers leave their output untouched when they
 * return false.
 */
#include "options.h"

#include "hex_digit.h"
#include "exit_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravik::tools {

using namespace ravik::hex_digit;

namespace {

const Option* Find_long(std::span<const Option> table, const std::string& name)
{
    for (const Option& o : table)
        if (name == o.name) return &o;
    return nullptr;
}

const Option* Find_short(std::span<const Option> table, char c)
{
    for (const Option& o : table)
        if (o.short_name && o.short_name == c) return &o;
    return nullptr;
}

} // namespace

std::string Parse_options(int argc, char** argv, std::span<const Option> table, Parsed_options& out)
{
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as an operand.
        if (only_operands || arg.size() < 2 || arg[0] != '-') {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_operands = true;
            continue;
        }
        const Option* option = nullptr;
        std::string value;
        bool has_value = false;
        std::string shown; // the option as the user wrote it, for messages
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            shown = arg.substr(0, eq);
            // For "--count=5" the '=' is at index 7, so 5 characters from index 2 give "count".
            option = Find_long(table, arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                has_value = true;
            }
        } else {
            shown = arg.substr(0, 2);
            option = Find_short(table, arg[1]);
            // The rest of the argument is the value, so "-n5" gives "5". One-letter flags
            // therefore cannot be grouped: "-xa" is refused because x takes no value.
            if (arg.size() > 2) {
                value = arg.substr(2);
                has_value = true;
            }
        }
        if (!option) return "unknown option '" + shown + "'";
        if (!option->value) {
            if (has_value) return "option '" + shown + "' takes no value";
        } else if (!has_value) {
            if (i + 1 >= argc) return "option '" + shown + "' needs a value (" + option->value + ")";
            // The next argument is taken whatever it looks like, so a value may start with a dash:
            // "--count -5" gives "-5".
            value = argv[++i];
        }
        out.given.push_back({option, value});
    }
    return {};
}

std::string First_operand(int argc, char** argv, std::span<const Option> table)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (a.size() > 1 && a[0] == '-') {
            // The value, if any, is inside this argument ("--count=5", "-n5"), so the next one
            // must not be skipped.
            if (a.find('=') != std::string::npos || (a[1] != '-' && a.size() > 2)) continue;
            for (const Option& o : table)
                if (o.value &&
                    (a == std::string("--") + o.name ||
                        (o.short_name && a == std::string("-") + o.short_name)))
                    ++i;
            continue;
        }
        return a;
    }
    return {};
}

int Parse_program_options(const char* program, const std::string& usage, int argc, char** argv,
    std::span<const Option> table, Parsed_options& out)
{
    // The whole line is parsed before help is looked for, so a bad option beside --help still ends
    // in Exit_usage.
    if (const std::string problem = Parse_options(argc, argv, table, out); !problem.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage.c_str());
        return Exit_usage;
    }
    for (const Given_option& g : out.given) {
        if (std::strcmp(g.option->name, "help") == 0) {
            std::fputs(usage.c_str(), stdout);
            return Exit_ok;
        }
    }
    return -1;
}

std::string Options_usage(std::span<const Option> table)
{
    std::string text;
    for (const Option& o : table) {
        std::string left = "  ";
        left += o.short_name ? std::string("-") + o.short_name + ", " : "    ";
        left += std::string("--") + o.name;
        if (o.value) left += std::string(" ") + o.value;
        // The help text starts at column 26: "  -d, --device N" is 16 characters and gets 10
        // spaces. A label of 26 or more gets two spaces instead.
        if (left.size() < 26)
            left.resize(26, ' ');
        else
            left += "  ";
        text += left + o.help + "\n";
    }
    return text;
}

bool Parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out)
{
    // strtoll would skip leading white space; checking the first character refuses it.
    if (text.empty() || std::strchr("+-0123456789", text[0]) == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // On overflow strtoll returns the limit of its type, which could lie within the range, so
    // errno has to be checked as well.
    if (errno || *end || n < low || n > high) return false;
    out = n;
    return true;
}

bool Parse_number_or_hex(const std::string& text, int64_t low, int64_t high, int64_t& out)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t v = 0;
        // The comparison is made in 64 bits: 0xFFFFFFFF counts as 4294967295, not -1, and is
        // refused where the limit is INT32_MAX.
        if (!Parse_hex(std::string_view(text).substr(2), 8, v) || v < low || v > high) return false;
        out = v;
        return true;
    }
    return Parse_number(text, low, high, out);
}

bool Parse_seconds(const std::string& text, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN, for which every comparison is false, is refused too.
    if (text.empty() || *end || !(v >= 0) || v > 1e6) return false;
    out = v;
    return true;
}

} // namespace ravik::tools
