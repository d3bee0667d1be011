// ravik-can run as a user runs it, against the simulated interface.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run_result {
    int exit_code;
    std::string output; // stdout and stderr together
};

// The test program lives in <build>/tests.
std::string Build_dir()
{
    if (const char* d = std::getenv("RAVIK_BUILD_DIR")) return d;
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string s(path, n > 0 ? size_t(n) : 0);
    for (int up = 0; up < 2 && s.rfind('/') != std::string::npos; ++up) s.erase(s.rfind('/'));
    return s.empty() ? "." : s;
}

std::string Log_path() { return Build_dir() + "/tests/ravik_can_log_" + std::to_string(getpid()) + ".txt"; }

// `prefix` goes before the program (environment settings, `timeout ...`).
Run_result Run_tool(const std::string& prefix, const std::string& args)
{
    const std::string command = "env " + prefix + " " + Build_dir() + "/bin/ravik-can " + args + " 2>&1";
    Run_result r {-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "(1700000000.123456) ravik0 123 [2] 11 22", "... 12345678 [0] R"
bool Is_dump_line(const std::string& l)
{
    size_t i = 0;
    auto digits = [&](size_t min, size_t max, bool hex) {
        size_t n = 0;
        while (i < l.size() &&
            (hex ? std::isxdigit(uint8_t(l[i])) && !std::islower(uint8_t(l[i]))
                 : std::isdigit(uint8_t(l[i]))))
            ++i, ++n;
        return n >= min && n <= max;
    };
    auto text = [&](const char* t) {
        const size_t n = std::strlen(t);
        if (l.compare(i, n, t) != 0) return false;
        i += n;
        return true;
    };
    if (!text("(") || !digits(1, 12, false) || !text(".") || !digits(6, 6, false) || !text(") ravik") ||
        !digits(1, 3, false) || !text(" "))
        return false;
    const size_t id_start = i;
    if (!digits(3, 8, true) || (i - id_start != 3 && i - id_start != 8)) return false;
    if (!text(" [") || !digits(1, 1, false) || !text("]")) return false;
    if (text(" R")) return i == l.size();
    while (i < l.size())
        if (!text(" ") || !digits(2, 2, true)) return false;
    return true;
}

std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct Tool_row {
    const char* name;
    const char* env; // before the program; LOG in it becomes RAVIK_SIM_LOG=<file>
    const char* args;
    int exit_code;
    std::vector<const char*> output; // texts the output must hold, in order
    int dump_lines;                  // lines in candump layout the output must have; -1 any
    std::vector<const char*> log;    // texts the driver log must hold, in order
};

const Tool_row Tool_rows[] = {
    {"ListTwoInterfaces", "RAVIK_SIM_DEVICES=2", "list", 0, {"0  ", "\n1  "}, 0, {}},
    {"SendThreeWithOptions", "RAVIK_SIM_DEVICES=2 LOG",
        "--device 1 --line 2 --bitrate 500000 --status 1 send 123#1122 12345678#R "
        "7FF#01.02.03.04.05.06.07.08",
        0,
        {") ravik1 123 [2] 11 22\n", ") ravik1 12345678 [0] R\n",
            ") ravik1 7FF [8] 01 02 03 04 05 06 07 08\n"},
        3,
        {"FT_Write 1 AC 00 AD = 0", "FT_Write 1 AC 01 02 AD = 0", "FT_Write 1 AC 06 09 80 40 AD = 0",
            "FT_Write 1 AC 04 01 AD = 0", "FT_Write 1 AC 02 23 01 00 00 11 22 AD = 0",
            "FT_Write 1 AC 02 78 56 34 D2 AD = 0", "FT_Close 1"}},
    {"DumpCountsFrames", "RAVIK_SIM_TRAFFIC=50", "dump --count 3 --timeout 20", 0, {}, 3, {}},
    // Ctrl-C: the link is stopped (lines cleared, device closed) and the dump ends well.
    {"DumpEndsOnInterrupt", "LOG timeout --preserve-status -s INT 4", "dump", 0, {}, 0,
        {"FT_Open 0 = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    {"NoDriver", "LD_LIBRARY_PATH=/nonexistent", "list", 3, {"no driver"}, 0, {}},
    {"NoInterface", "RAVIK_SIM_DEVICES=0", "dump", 3, {"no interface attached"}, 0, {}},
    {"NoSuchInterface", "", "--device 1 send 123#11", 3, {"no interface 1 (1 attached)"}, 0, {}},
    {"NoLibrary", "", "--library /nonexistent/libRAVDLL.so list", 3,
        {"cannot load /nonexistent/libRAVDLL.so"}, 0, {}},
    {"WrongFirmware", "RAVIK_SIM_FAULT=version=0104", "send 123#11", 2, {"code 10: ", "wrong firmware"}, 0,
        {}},
    {"SilentInterface", "RAVIK_SIM_FAULT=silent", "send 123#11", 1, {"no answer from ravik0"}, 0, {}},
    {"BadFrame", "", "send 123#1122 123#112", 64, {"bad frame '123#112'"}, 0, {}},
    {"UnknownCommand", "", "frobnicate", 64, {"usage: ravik-can"}, 0, {}},
};

void PrintTo(const Tool_row& row, std::ostream* os) { *os << row.name; }

class Tool : public ::testing::TestWithParam<Tool_row> { };

TEST_P(Tool, Runs)
{
    const Tool_row& row = GetParam();
    const std::string log = Log_path();
    std::string env = row.env;
    if (const size_t at = env.find("LOG"); at != std::string::npos)
        env.replace(at, 3, "RAVIK_SIM_LOG=" + log);
    std::remove(log.c_str());

    const Run_result r = Run_tool(env, row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.output;

    size_t from = 0;
    for (const char* text : row.output) {
        const size_t at = r.output.find(text, from);
        ASSERT_NE(at, std::string::npos) << "output lacks '" << text << "' (in order):\n" << r.output;
        from = at + 1;
    }
    if (row.dump_lines >= 0) {
        int n = 0;
        for (const std::string& l : Lines(r.output)) n += Is_dump_line(l);
        EXPECT_EQ(n, row.dump_lines) << r.output;
    }

    const std::string written = Read_file(log);
    from = 0;
    for (const char* line : row.log) {
        const size_t at = written.find(line, from);
        ASSERT_NE(at, std::string::npos) << "driver log lacks '" << line << "' (in order):\n" << written;
        from = at + 1;
    }
    std::remove(log.c_str());
}

// Rows are numbered; ctest shows them by name through PrintTo.
INSTANTIATE_TEST_SUITE_P(RavikCan, Tool, ::testing::ValuesIn(Tool_rows));

} // namespace
