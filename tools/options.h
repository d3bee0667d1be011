// Command-line options: each program describes its options in one table,
// which both the parser and the usage text read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ravik::tools {

struct Option {
    const char* name;  // long name without the dashes
    char short_name;   // 0 when the option has no one-letter form
    const char* value; // name of the value in the usage text; null for a flag
    const char* help;  // one line for the usage text
};

struct Given_option {
    const Option* option; // the table row
    std::string value;    // empty for a flag
};

struct Parsed_options {
    std::vector<Given_option> given; // in command-line order
    std::vector<std::string> operands;
};

// Accepts --name VALUE, --name=VALUE, -x VALUE, -xVALUE, flags, and "--" to
// end the options; options and operands may be mixed. Only whole long names
// match. Returns an empty string, or what is wrong ("unknown option '--x'").
std::string Parse_options(int argc, char** argv, std::span<const Option> table, Parsed_options& out);

// A program's command line: on a bad one prints "PROGRAM: what is wrong" and
// `usage` to stderr; when the table's "help" row is given prints `usage` to
// stdout. Returns -1 when the program is to go on, else its exit code
// (Exit_usage, Exit_ok).
int Parse_program_options(const char* program, const std::string& usage, int argc, char** argv,
    std::span<const Option> table, Parsed_options& out);

// The first operand, skipping the values of the table's options that take
// one; empty when there is none. Picks a subcommand before its own options
// are parsed.
std::string First_operand(int argc, char** argv, std::span<const Option> table);

// The table as usage lines: "  -d, --device N      which interface".
std::string Options_usage(std::span<const Option> table);

// A whole decimal number within [low, high]; false for anything else.
bool Parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out);

// The same, or 0x and 1-8 hex digits.
bool Parse_number_or_hex(const std::string& text, int64_t low, int64_t high, int64_t& out);

// A decimal number of seconds, 0 to a million, fractions allowed; false for anything else.
bool Parse_seconds(const std::string& text, double& out);

} // namespace ravik::tools
