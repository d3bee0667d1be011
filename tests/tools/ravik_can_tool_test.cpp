// ravik-can run as a user runs it, against the simulated interface; its
// log files read back by can-utils' log2asc and python-can.
#include "eventually.h"
#include "sim_environment.h"
#include "ravik_can_frame.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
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

using namespace ravik::tools;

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

// A scratch file in the build's test folder, removed however the test ends.
struct Scratch_file {
    explicit Scratch_file(const std::string& name)
        : path(Build_dir() + "/tests/" + name + "_" + std::to_string(getpid()))
    {
        std::remove(path.c_str());
    }
    ~Scratch_file() { std::remove(path.c_str()); }
    const std::string path;
};

// Runs a shell command, stdout and stderr together.
Run_result Run(const std::string& command)
{
    Run_result r {-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// `prefix` goes before the program (environment settings, `timeout ...`);
// the simulator's settings are only those it names.
Run_result Run_tool(const std::string& prefix, const std::string& args)
{
    const test_support::Sim_environment only_the_prefix;
    return Run("env " + prefix + " " + Build_dir() + "/bin/ravik-can " + args);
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

// The driver log with back-to-back successful reads on one device joined into
// one line: where the chip's latency timer cuts a reply into packets, and so
// into reads, is a matter of timing.
std::string Reads_joined(const std::string& log)
{
    std::vector<std::string> out;
    std::string joining; // "FT_Read N" of the last line when it is a successful read
    for (const std::string& l : Lines(log)) {
        const size_t device_end = l.find(' ', 8);
        const bool read = l.starts_with("FT_Read ") && device_end != std::string::npos && l.ends_with(" = 0");
        const std::string prefix = read ? l.substr(0, device_end) : "";
        if (read && prefix == joining) {
            const std::string bytes = l.substr(device_end, l.size() - device_end - 4);
            out.back().insert(out.back().size() - 4, bytes);
        } else {
            out.push_back(l);
        }
        joining = prefix;
    }
    std::string joined;
    for (const std::string& l : out) joined += l + "\n";
    return joined;
}

struct Tool_row {
    const char* name;
    const char* env; // before the program; LOG in it becomes RAVIK_SIM_LOG=<file>
    const char* args;
    int exit_code;
    std::vector<const char*> output;      // texts the output must hold, in order
    int dump_lines;                       // lines in candump layout the output must have; -1 any
    std::vector<const char*> log;         // texts the driver log must hold, in order
    std::vector<const char*> absent = {}; // texts the output must not hold
};

// 150 frames 1FF#00 .. 1FF#95: more than the library's queue holds at once.
const std::string Many_frames = [] {
    std::string s = "send";
    char buf[16];
    for (int i = 0; i < 150; ++i) {
        std::snprintf(buf, sizeof buf, " 1FF#%02X", i);
        s += buf;
    }
    return s;
}();

const std::string Many_frames_verbose = "-v " + Many_frames;

const Tool_row Tool_rows[] = {
    {"ListTwoInterfaces", "RAVIK_SIM_DEVICES=2", "list", 0, {"0  ", "\n1  "}, 0, {}},
    // The serial numbers, as --device takes them; the choice follows the device, not its place.
    {"ListShowsSerialNumbers", "RAVIK_SIM_DEVICES=2 RAVIK_SIM_SERIALS=A1,B2", "list", 0,
        {"0  RAVIK USB-CAN A  serial:A1\n1  RAVIK USB-CAN B  serial:B2\n"}, 0, {}},
    {"SendToASerialNumber", "RAVIK_SIM_DEVICES=2 RAVIK_SIM_SERIALS=A1,B2 RAVIK_SIM_ORDER=reverse LOG",
        "--device serial:A1 send 123#11", 0, {}, 0, {"FT_Open 1 = 0", "FT_Write 0 AC 02 23 01 00 00 11 AD = 0"}},
    {"DumpFromASerialNumber", "RAVIK_SIM_DEVICES=2 RAVIK_SIM_SERIALS=A1,B2 RAVIK_SIM_ORDER=reverse RAVIK_SIM_TRAFFIC=200",
        "--device serial:B2 dump -n 1 --timeout 20", 0, {") ravik0 100 [8]"}, 1, {}},
    {"NoSuchSerialNumber", "RAVIK_SIM_DEVICES=2", "--device serial:ZZ send 123#11", 3,
        {"no interface has serial number 'ZZ'; listed: 0 (RAVIK USB-CAN A, serial RVK0000A)"}, 0, {}},
    {"DeviceByIndexSelector", "RAVIK_SIM_DEVICES=2 LOG", "--device index:1 send 123#11", 0, {}, 0,
        {"FT_Write 1 AC 02 23 01 00 00 11 AD = 0"}},
    {"SendThreeWithOptions", "RAVIK_SIM_DEVICES=2 LOG",
        "-v --device 1 --line 2 --bitrate 500000 --status 1 send 123#1122 12345678#R "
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
    // A closed terminal, kill and Ctrl-\ end it the same way.
    {"DumpEndsOnHangup", "LOG timeout --preserve-status -s HUP 4", "dump", 0, {}, 0,
        {"FT_Open 0 = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    {"DumpEndsOnTerminate", "LOG timeout --preserve-status -s TERM 4", "dump", 0, {}, 0,
        {"FT_Open 0 = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    {"DumpEndsOnQuit", "LOG timeout --preserve-status -s QUIT 4", "dump", 0, {}, 0,
        {"FT_Open 0 = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    // A frame never confirmed keeps send waiting.
    {"SendEndsOnHangup", "LOG RAVIK_SIM_FAULT=drop=2 timeout --preserve-status -s HUP 4", "send 123#11", 1, {},
        0, {"FT_Write 0 AC 02 23 01 00 00 11 AD = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    {"SendEndsOnQuit", "LOG RAVIK_SIM_FAULT=drop=2 timeout --preserve-status -s QUIT 4", "send 123#11", 1, {},
        0, {"FT_Write 0 AC 02 23 01 00 00 11 AD = 0", "FT_ClrDtr 0", "FT_Close 0"}},
    {"NoDriver", "LD_LIBRARY_PATH=/nonexistent", "list", 3, {"no driver"}, 0, {}},
    {"NoInterface", "RAVIK_SIM_DEVICES=0", "dump", 3, {"no interface attached"}, 0, {}},
    {"NoSuchInterface", "", "--device 1 send 123#11", 3, {"no interface 1 (1 attached)"}, 0, {}},
    {"NoLibrary", "", "--library /nonexistent/libRAVDLL.so list", 3,
        {"cannot load /nonexistent/libRAVDLL.so"}, 0, {}},
    {"WrongFirmware", "RAVIK_SIM_FAULT=version=0104", "send 123#11", 2, {"code 10: ", "wrong firmware"}, 0,
        {}},
    {"SilentInterface", "RAVIK_SIM_FAULT=silent", "send 123#11", 1, {"no answer from ravik0"}, 0, {}},
    {"BadFrame", "", "send 123#1122 123#112", 64, {"bad frame '123#112'"}, 0, {}},
    {"UnknownCommand", "", "frobnicate", 64, {"unknown command 'frobnicate'"}, 0, {}, {"usage:"}},
    {"UnknownCommandWithHelp", "", "frobnicate --help", 64, {"unknown command 'frobnicate'"}, 0, {},
        {"usage:"}},
    {"NoCommand", "", "", 64, {"usage: ravik-can"}, 0, {}},
    // The gateway's command line; what follows needs a kernel with CAN sockets (the VM suite).
    {"GatewayHelp", "", "gateway --help", 0,
        {"usage: ravik-can gateway [options] IF", "SocketCAN", "--create"}, 0, {}},
    {"GatewayNoInterfaceName", "", "gateway", 64, {"name the SocketCAN interface"}, 0, {}},
    {"GatewayBadInterfaceName", "", "gateway vcan/0", 64, {"bad interface name 'vcan/0'"}, 0, {}},
    {"GatewayMissingInterface", "", "gateway ravik-none0", 3,
        {"there is no network interface ravik-none0", "--create"}, 0, {}},
    {"GatewayUnknownOption", "", "gateway --count 3 vcan0", 64, {"unknown option '--count'"}, 0, {}},
    {"UnknownOption", "", "--dev 1 list", 64, {"unknown option '--dev'"}, 0, {}},
    {"BadValue", "", "--device x list", 64, {"--device needs a valid value"}, 0, {}},
    // One bit-rate rule for every front end: 10 kbit/s to 1 Mbit/s, made within 1 %.
    {"BitRateBelowReach", "", "--bitrate 10000 send 123#11", 64,
        {"--bitrate: bit rate 10000 cannot be made", "the nearest the interface makes is 12500 bit/s"}, 0,
        {}},
    {"BitRateAboveClassicCan", "", "--bitrate 2000000 send 123#11", 64,
        {"the nearest the interface makes is 1000000 bit/s"}, 0, {}},
    {"BitRateOffByMoreThanOnePercent", "", "--bitrate 490000 dump", 64,
        {"the nearest the interface makes is 500000 bit/s"}, 0, {}},
    {"ServeBitRateRefused", "", "serve --bitrate 5000000", 64,
        {"ravik-can serve: --bitrate: bit rate 5000000 cannot be made"}, 0, {}},
    {"GatewayBitRateRefused", "", "gateway --bitrate 10000 vcan0", 64,
        {"--bitrate: bit rate 10000 cannot be made", "12500 bit/s"}, 0, {}},
    {"BitRateWithinOnePercent", "LOG", "--bitrate 95000 send 123#11", 0, {}, 0, {"FT_Write 0 AC 06"}},
    {"HexValue", "LOG", "--line 0x02 send 123#11", 0, {}, 0, {"FT_Write 0 AC 01 02 AD = 0"}},

    // An interface that does not return sent frames: the frames are on their
    // way once the interface acknowledged each (AC 02 AD) before the link stops.
    {"NoReturnSendSucceeds", "RAVIK_SIM_LOOPBACK=0 RAVIK_SIM_BAUD=500000 LOG", "send 123#1122 12345678#R", 0,
        {}, 0,
        {"FT_Write 0 AC 02 23 01 00 00 11 22 AD = 0", "FT_Read 0 AC 02 AD = 0",
            "FT_Write 0 AC 02 78 56 34 D2 AD = 0", "FT_Read 0 AC 02 AD = 0", "FT_Purge 0 3", "FT_Close 0"}},
    // More frames than the queue holds: queued as it gets room, each acknowledged.
    {"NoReturnManyFrames", "RAVIK_SIM_LOOPBACK=0 RAVIK_SIM_BAUD=500000 LOG", Many_frames.c_str(), 0, {}, 0,
        {"FT_Write 0 AC 02 FF 01 00 00 00 AD = 0", "FT_Write 0 AC 02 FF 01 00 00 94 AD = 0",
            "FT_Read 0 AC 02 AD = 0", "FT_Write 0 AC 02 FF 01 00 00 95 AD = 0", "FT_Read 0 AC 02 AD = 0",
            "FT_Purge 0 3", "FT_Close 0"},
        {"refused"}},
    {"ReturnedManyFrames", "RAVIK_SIM_BAUD=500000", Many_frames_verbose.c_str(), 0,
        {") ravik0 1FF [1] 00\n", ") ravik0 1FF [1] 95\n"}, 150, {}, {"refused"}},
    {"WaitEchoNoReturnFails", "RAVIK_SIM_LOOPBACK=0", "--wait-echo --wait 1 send 123#11", 1,
        {"123#11 did not come back within 1 s"}, 0, {}},
    {"WaitEchoReturned", "LOG", "-v --wait-echo send 123#11 00000124#22", 0,
        {") ravik0 123 [1] 11\n", ") ravik0 00000124 [1] 22\n"}, 2,
        {"FT_Write 0 AC 02 23 01 00 00 11 AD", "FT_Read 0 AC 02 AD AC 05",
            "FT_Write 0 AC 02 24 01 00 80 22 AD"}},
    {"NoLoopbackKeepsLinkUp", "RAVIK_SIM_LOOPBACK=0 LOG", "--no-loopback --wait 0.5 send 123#11", 0, {}, 0,
        {"FT_Write 0 AC 02 23 01 00 00 11 AD = 0", "FT_Read 0 AC 02 AD = 0", "FT_Close 0"}},
    {"WaitEchoExcludesNoLoopback", "", "--wait-echo --no-loopback send 123#11", 64,
        {"--wait-echo and --no-loopback exclude each other"}, 0, {}},
    // cansend's remote frame with a length: the length goes out with zero data bytes.
    {"RemoteWithLength", "LOG", "--verbose send 123#R3", 0, {") ravik0 123 [3] R\n"}, 1,
        {"FT_Write 0 AC 02 23 01 00 40 00 00 00 AD = 0"}},
    {"FdFrameRefused", "", "send 123##1122", 64,
        {"bad frame '123##1122': CAN FD frames (##) are not supported"}, 0, {}},

    // candump's -n, -t, -L and filters.
    {"DumpShortCount", "RAVIK_SIM_TRAFFIC=200", "dump -n 2 --timeout 20", 0, {}, 2, {}},
    {"DumpZeroTime", "RAVIK_SIM_TRAFFIC=200", "dump -n 3 -t z --timeout 20", 0,
        {"(000.000000) ravik0 100 [8] 00 00 00 00 FF FF FF FF\n(000.0", "\n(000.0"}, 3, {}},
    {"DumpDeltaTime", "RAVIK_SIM_TRAFFIC=200", "dump -n 3 --timestamp=d --timeout 20", 0,
        {"(000.000000) ravik0 100 [8]", "\n(000.0", "\n(000.0"}, 3, {}},
    {"DumpBadTimeMode", "", "dump -t x", 64,
        {"--timestamp needs a valid value: a (absolute), A (absolute with date), d (delta) or z (from the first "
         "frame), not 'x'"},
        0, {}},
    // candump -t A: "(2027-01-04 01:26:39.008527)".
    {"DumpDateTime", "RAVIK_SIM_TRAFFIC=200", "dump -n 2 -t A --timeout 20", 0,
        {"(20", "-", "-", " ", ":", ":", ".", ") ravik0 100 [8] 00 00 00 00 FF FF FF FF\n(20", ") ravik0 101 [8]"},
        0, {}},
    // candump's -n 0: no limit.
    {"DumpCountZeroIsNoLimit", "RAVIK_SIM_TRAFFIC=200", "dump -n 0 --timeout 2", 0, {") ravik0 100 [8]",
        ") ravik0 110 [8]"}, -1, {}},
    {"DumpLogStdout", "RAVIK_SIM_TRAFFIC=200", "dump -n 2 -L --timeout 20", 0,
        {") ravik0 100#00000000FFFFFFFF\n", ") ravik0 101#01000000FEFFFFFF\n"}, 0, {}},
    {"DumpFilter", "RAVIK_SIM_TRAFFIC=2000", "dump -n 2 --timeout 20 105:7FF", 0,
        {") ravik0 105 [8] 05 00 00 00", ") ravik0 105 [8] 05 01 00 00"}, 2, {}, {" 100 [", " 106 ["}},
    {"DumpFilters", "RAVIK_SIM_TRAFFIC=2000", "dump -n 4 --timeout 20 101:7FF,103:7FF", 0,
        {") ravik0 101 [8]", ") ravik0 103 [8]", ") ravik0 101 [8]", ") ravik0 103 [8]"}, 4, {}, {" 102 ["}},
    {"DumpInverseFilter", "RAVIK_SIM_TRAFFIC=200", "dump -n 3 --timeout 20 100~7FF", 0,
        {") ravik0 101 [8]", ") ravik0 102 [8]", ") ravik0 103 [8]"}, 3, {}, {" 100 ["}},
    // candump's matching: flag bits in the mask count, so an 8-digit filter's mask needs the
    // extended flag to keep standard frames out.
    {"DumpExtendedFilterBlocksStandard", "RAVIK_SIM_TRAFFIC=200", "dump --timeout 1 00000100:DFFFFFFF", 0, {},
        0, {}},
    {"DumpExtendedFilterWithoutFlagPassesStandard", "RAVIK_SIM_TRAFFIC=2000",
        "dump -n 1 --timeout 20 00000105:1FFFFFFF", 0, {") ravik0 105 [8]"}, 1, {}},
    {"DumpZeroFilterPassesAll", "RAVIK_SIM_TRAFFIC=200", "dump -n 3 --timeout 20 0:0", 0,
        {") ravik0 100 [8]", ") ravik0 101 [8]", ") ravik0 102 [8]"}, 3, {}},
    {"DumpJoinedFilters", "RAVIK_SIM_TRAFFIC=2000", "dump -n 2 --timeout 20 104:7FC,104~7FF,j", 0,
        {") ravik0 105 [8]", ") ravik0 106 [8]"}, 2, {}, {" 104 ["}},
    // candump's logging recipe: the error mask taken, said once.
    {"DumpErrorMaskTaken", "RAVIK_SIM_TRAFFIC=200", "dump -n 2 --timeout 20 any,0:0,#FFFFFFFF", 0,
        {"ravik-can: the error mask passes nothing: the interface reports no error frames\n"}, 2, {},
        {"error mask passes nothing: the interface reports no error frames\nravik-can: the error"}},
    {"DumpErrorMaskAlone", "RAVIK_SIM_TRAFFIC=200", "dump -n 1 --timeout 20 '#0'", 0,
        {"the interface reports no error frames"}, 1, {}},
    {"DumpBadErrorMask", "", "dump 123:7FF,#XYZ", 64, {"bad filter '#XYZ': the error mask must be 1 to 8 hex digits"},
        0, {}},
    // The interface named as candump and cansend name it; --device stays.
    {"DumpInterfaceWithFilters", "RAVIK_SIM_DEVICES=2 RAVIK_SIM_TRAFFIC=2000",
        "dump -n 1 --timeout 20 ravik1,105:7FF", 0, {") ravik1 105 [8]"}, 1, {}},
    {"DumpAnyInterface", "RAVIK_SIM_TRAFFIC=200", "dump -n 1 --timeout 20 any", 0, {") ravik0 100 [8]"}, 1,
        {}},
    // What send says of a name that is not an interface.
    {"DumpBadInterface", "", "dump can0", 64, {"'can0' is not an interface: ravikN (ravik0, ravik1, ...) or any"},
        0, {}},
    {"DumpOtherInterfaceWithFilters", "", "dump vcan0,123:7FF", 64,
        {"'vcan0' is not an interface: ravikN (ravik0, ravik1, ...) or any"}, 0, {}},
    {"SendInterfaceNamed", "RAVIK_SIM_DEVICES=2 LOG", "send ravik1 123#11", 0, {}, 0,
        {"FT_Write 1 AC 02 23 01 00 00 11 AD = 0"}},
    {"SendTwoInterfacesRefused", "", "--device 0 send ravik1 123#11 ravik0", 64, {"bad frame 'ravik0'"}, 0,
        {}},
    {"SendNotAnInterface", "", "send can0 123#11", 64, {"'can0' is not an interface: ravikN"}, 0, {}},
    // cansend prints nothing on success.
    {"SendQuietOnSuccess", "", "send 123#1122", 0, {}, 0, {}, {"ravik0", "123"}},
    {"DumpBadFilter", "", "dump 123", 64, {"bad filter '123' is not a filter"}, 0, {}},
    {"DumpLogUnwritable", "", "dump -f /nonexistent/x.log", 3, {"cannot write /nonexistent/x.log"}, 0, {}},
    // candump's -T, -H, -x, -a, -c, -s.
    {"DumpIdleTimeout", "timeout 15", "dump -T 300", 0, {}, 0, {}},
    {"DumpIdleTimeoutRestartsWithEachFrame", "RAVIK_SIM_TRAFFIC=50 timeout 15", "dump -n 5 -T 1000", 0, {}, 5,
        {}},
    {"DumpBadIdleTimeout", "", "dump -T 0", 64, {"--idle-timeout needs a valid value"}, 0, {}},
    // The interface's clock counts milliseconds from its start, the host's from 1970.
    {"DumpDeviceTime", "RAVIK_SIM_TRAFFIC=200", "dump -H -L -n 2 --timeout 20", 0,
        {"(00000", "000) ravik0 100#00000000FFFFFFFF\n(00000", "000) ravik0 101#"}, 0, {}},
    {"DumpExtra", "RAVIK_SIM_TRAFFIC=200", "dump -x -n 1 --timeout 20", 0,
        {") ravik0 RX - - 100 [8] 00 00 00 00 FF FF FF FF\n"}, 0, {}},
    {"DumpAscii", "RAVIK_SIM_TRAFFIC=200", "dump -a -n 1 --timeout 20", 0,
        {") ravik0 100 [8] 00 00 00 00 FF FF FF FF   '........'\n"}, 0, {}},
    {"DumpColour", "RAVIK_SIM_DEVICES=2 RAVIK_SIM_TRAFFIC=200", "dump -c -n 1 --timeout 20 ravik1", 0,
        {"\033[31m(", ") ravik1 100 [8] 00 00 00 00 FF FF FF FF\033[0m\n"}, 0, {}},
    {"DumpTurningMark", "RAVIK_SIM_TRAFFIC=200", "dump -s 1 -n 3 --timeout 20", 0, {"|\b/\b-\b"}, 0, {},
        {"ravik0"}},
    {"DumpSilent", "RAVIK_SIM_TRAFFIC=200", "dump -s 2 -n 3 --timeout 20", 0, {}, 0, {}, {"ravik0"}},
    {"DumpLoggingShowsFramesWithS0", "RAVIK_SIM_TRAFFIC=200", "dump -f /dev/null -s 0 -n 2 --timeout 20", 0,
        {}, 2, {}},
    {"DumpBadSilentLevel", "", "dump -s 3", 64, {"--silent needs a valid value"}, 0, {}},
    {"DumpTwoLogNames", "", "dump -l -f x.log", 64, {"give -l or -f FILE"}, 0, {}},
};

void PrintTo(const Tool_row& row, std::ostream* os) { *os << row.name; }

class Tool : public ::testing::TestWithParam<Tool_row> { };

TEST_P(Tool, Runs)
{
    const Tool_row& row = GetParam();
    const Scratch_file log_file("ravik_can_driver.log");
    const std::string& log = log_file.path;
    std::string env = row.env;
    if (const size_t at = env.find("LOG"); at != std::string::npos)
        env.replace(at, 3, "RAVIK_SIM_LOG=" + log);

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

    for (const char* text : row.absent)
        EXPECT_EQ(r.output.find(text), std::string::npos) << "output holds '" << text << "':\n" << r.output;

    const std::string written = Reads_joined(Read_file(log));
    from = 0;
    for (const char* line : row.log) {
        const size_t at = written.find(line, from);
        ASSERT_NE(at, std::string::npos) << "driver log lacks '" << line << "' (in order):\n" << written;
        from = at + 1;
    }
}

// Rows are numbered; ctest shows them by name through PrintTo.
INSTANTIATE_TEST_SUITE_P(RavikCan, Tool, ::testing::ValuesIn(Tool_rows));

// The program run by sh with what goes before it (`ulimit ...;`) and its
// stdout redirected; the simulator's settings are only those `env` names.
Run_result Run_tool_shell(const std::string& env, const std::string& before, const std::string& args,
    const std::string& redirect)
{
    const test_support::Sim_environment only_the_prefix;
    return ::Run("env " + env + " sh -c '" + before + " exec " + Build_dir() + "/bin/ravik-can " + args + " " +
        redirect + "'");
}

struct Output_row {
    const char* name;
    const char* args;
    const char* redirect; // of stdout
    int exit_code;
    const char* message;
};
void PrintTo(const Output_row& row, std::ostream* os) { *os << row.name; }

const Output_row Output_rows[] = {
    {"LogOnFullDisk", "dump -n 50 --timeout 20 -f /dev/full", "", 3,
        "ravik-can: cannot write /dev/full: No space left on device: 0 records written\n"},
    {"StdoutFull", "dump -n 50 --timeout 20", ">/dev/full", 3,
        "ravik-can: cannot write stdout: No space left on device: 0 records written\n"},
    {"StdoutFullInLogFormat", "dump -L -n 50 --timeout 20", ">/dev/full", 3,
        "ravik-can: cannot write stdout: No space left on device: 0 records written\n"},
    {"StdoutClosed", "dump -n 50 --timeout 20", ">&-", 3,
        "ravik-can: cannot write stdout: Bad file descriptor: 0 records written\n"},
};

class Dump_output : public ::testing::TestWithParam<Output_row> { };

// A write error on the log or stdout ends the dump, naming the file and the error.
TEST_P(Dump_output, WriteErrorEndsTheDumpWithExit3)
{
    const Output_row& row = GetParam();
    const Run_result r = Run_tool_shell("RAVIK_SIM_TRAFFIC=2000", "", row.args, row.redirect);
    EXPECT_EQ(row.exit_code, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(row.message)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(RavikCan, Dump_output, ::testing::ValuesIn(Output_rows));

// A write cut short by the file size limit: the message says how many records
// are whole and how much of the next one the file holds, and the file agrees.
TEST(Dump_output_cut, ShortWriteIsReportedToTheByte)
{
    const Scratch_file file("ravik_can_limited.log");
    // sh's ulimit -f counts 512-byte blocks: 2048 bytes, some 40 records.
    const Run_result r =
        Run_tool_shell("RAVIK_SIM_TRAFFIC=2000", "ulimit -f 4;", "dump -n 500 --timeout 20 -f " + file.path, "");
    ASSERT_EQ(3, r.exit_code) << r.output;
    const std::string text = Read_file(file.path);
    ASSERT_EQ(2048u, text.size());
    unsigned long whole = 0, part = 0, size = 0;
    const size_t at = r.output.find("File too large: ");
    ASSERT_NE(std::string::npos, at) << r.output;
    ASSERT_EQ(3, std::sscanf(r.output.c_str() + at,
                     "File too large: %lu records written, then %lu of the next record's %lu bytes (cut short)",
                     &whole, &part, &size))
        << r.output;
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(whole + 1, lines.size());
    EXPECT_EQ(part, lines.back().size());
    EXPECT_LT(part, size);
    EXPECT_EQ(text.size(), text.rfind('\n') + 1 + part);
}

// candump | head: the reader's going away ends the dump with 0, the link stopped.
TEST(Dump_output_cut, ReaderThatWentAwayEndsTheDumpWell)
{
    const Scratch_file log("ravik_can_pipe_driver.log");
    const test_support::Sim_environment only_these;
    const Run_result r = ::Run("env RAVIK_SIM_TRAFFIC=2000 RAVIK_SIM_LOG=" + log.path + " bash -c '" + Build_dir() +
        "/bin/ravik-can dump --timeout 20 | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}'");
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("ravik-can:")) << r.output;
    const std::string written = Read_file(log.path);
    const size_t cleared = written.rfind("FT_ClrDtr 0");
    ASSERT_NE(std::string::npos, cleared) << written;
    EXPECT_NE(std::string::npos, written.find("FT_Close 0", cleared)) << written;
}

// A FIFO with no reader: Ctrl-C and --timeout end the wait for one; with a
// reader the records go through it.
TEST(Dump_output_cut, FifoWithoutReaderWaitsOnlyAsLongAsAllowed)
{
    const Scratch_file fifo("ravik_can_log.fifo");
    ASSERT_EQ(0, mkfifo(fifo.path.c_str(), 0600));
    Run_result r = Run_tool("timeout --preserve-status -k 10 -s INT 2", "dump -f " + fifo.path);
    EXPECT_EQ(0, r.exit_code) << r.output;
    r = Run_tool("timeout -k 10 20", "dump --timeout 1 -f " + fifo.path);
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("nothing opened " + fifo.path + " for reading within 1 s")) << r.output;

    const Scratch_file copy("ravik_can_fifo_copy.log");
    const test_support::Sim_environment only_these;
    r = ::Run("(cat " + fifo.path + " >" + copy.path + " &) ; env RAVIK_SIM_TRAFFIC=2000 " + Build_dir() +
        "/bin/ravik-can dump -n 3 --timeout 20 -f " + fifo.path);
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(test_support::Eventually([&] { return Lines(Read_file(copy.path)).size() == 3; }, std::chrono::seconds(10)))
        << Read_file(copy.path);
}

// Every program, benchmarks too, reads its command line with the one option
// parser: the same refusal of an unknown option, the same --help.
TEST(Programs, TakeTheirOptionsTheSameWay)
{
    const std::pair<std::string, bool> programs[] = {// name, built only where its parts are found
        {"ravik-can", false}, {"ravik-can serve", false}, {"ravik-can gateway", false},
        {"ravik-flash", false}, {"ravik-devices", false}, {"ravik-sim", false}, {"flash_bench", false},
        {"can_bench", false}, {"wake_bench", false}, {"serve_bench", true}, {"qtcanbus_bench", true},
        {"gateway_bench", true}};
    for (const auto& [program, optional] : programs) {
        const std::string name = program.substr(0, program.find(' '));
        if (optional && access((Build_dir() + "/bin/" + name).c_str(), X_OK) != 0) continue;
        SCOPED_TRACE(program);
        const std::string path = Build_dir() + "/bin/" + program;
        const Run_result bad = ::Run(path + " --no-such-option");
        EXPECT_EQ(bad.exit_code, 64) << bad.output;
        EXPECT_NE(bad.output.find(": unknown option '--no-such-option'"), std::string::npos) << bad.output;
        const Run_result help = ::Run(path + " --help");
        EXPECT_EQ(help.exit_code, 0) << help.output;
        EXPECT_EQ(help.output.rfind("usage: " + program, 0), 0u) << help.output;
        EXPECT_NE(help.output.find("-h, --help"), std::string::npos) << help.output;
    }
}

// A frame as a reader of candump logs saw it: "ID ext rtr dlc DATA".
using Seen = std::vector<std::string>;

// can-utils' log2asc: "   0.000000 1  123             Rx   d 2 11 22", "12345678x ... r 3".
Seen Read_with_log2asc(const std::string& path)
{
    const Run_result r = Run("log2asc -I " + path + " ravik0");
    EXPECT_EQ(r.exit_code, 0) << "log2asc (Debian's can-utils) must be installed:\n" << r.output;
    Seen seen;
    for (const std::string& l : Lines(r.output)) {
        std::istringstream in(l);
        std::string time, channel, id, dir, kind;
        int dlc = -1;
        if (!(in >> time >> channel >> id >> dir >> kind >> dlc) || dir != "Rx") continue;
        const bool extended = !id.empty() && id.back() == 'x';
        if (extended) id.pop_back();
        std::string data;
        for (std::string byte; in >> byte;) data += byte;
        seen.push_back(id + " " + (extended ? "1" : "0") + " " + (kind == "r" ? "1" : "0") + " " +
            std::to_string(dlc) + " " + data);
    }
    return seen;
}

// python-can's reader of candump logs.
Seen Read_with_python_can(const std::string& path)
{
    const Run_result r = Run("/usr/bin/python3 -c \"import can, sys\n"
                             "for m in can.io.CanutilsLogReader(sys.argv[1]):\n"
                             "    print('%X %d %d %d %s' % (m.arbitration_id, m.is_extended_id, "
                             "m.is_remote_frame, m.dlc, m.data.hex().upper()))\" " +
        path);
    EXPECT_EQ(r.exit_code, 0) << "python3-can must be installed:\n" << r.output;
    Seen seen;
    for (const std::string& l : Lines(r.output)) seen.push_back(l);
    return seen;
}

// What both readers print for a frame, python-can's way: no leading zeros.
std::string Expected(uint32_t id, bool extended, bool remote, int dlc, const std::string& data)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%X %d %d %d", id, extended, remote, dlc);
    return data.empty() ? std::string(buf) : buf + (" " + data);
}

// log2asc writes standard identifiers without leading zeros too, and
// extended ones as given; compare both the same way.
Seen Normalised(Seen seen)
{
    for (std::string& s : seen) {
        const size_t space = s.find(' ');
        const std::string id = s.substr(0, space);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%lX", std::stoul(id, nullptr, 16));
        s = buf + s.substr(space);
        while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    return seen;
}

TEST(CandumpLog, EveryKindOfFrameReadsBack)
{
    struct Row {
        uint32_t identifier;
        std::vector<uint8_t> data;
        int32_t length;
        std::string expected;
    };
    const Row rows[] = {
        {0x123, {0x11, 0x22}, 2, Expected(0x123, false, false, 2, "1122")},
        {0x80012345, {1, 2, 3, 4, 5, 6, 7, 0xFF}, 8, Expected(0x12345, true, false, 8, "01020304050607FF")},
        {0x7FF, {}, 0, Expected(0x7FF, false, false, 0, "")},
        {0x40000123, {}, 0, Expected(0x123, false, true, 0, "")},
        {0x40000123, {}, 3, Expected(0x123, false, true, 3, "")},
        {0xDFFFFFFF, {}, 8, Expected(0x1FFFFFFF, true, true, 8, "")},
    };
    const Scratch_file file("ravik_can_candump.log");
    {
        std::ofstream out(file.path);
        int64_t t = 1700000000123456;
        for (const Row& row : rows) {
            const Can_frame f =
                Received_frame(row.identifier, row.data.empty() ? nullptr : row.data.data(), row.length);
            out << Log_line(t, 0, f) << "\n";
            t += 1000;
        }
    }
    Seen expected;
    for (const Row& row : rows) expected.push_back(row.expected);
    EXPECT_EQ(Normalised(Read_with_python_can(file.path)), expected);
    // log2asc shows a remote frame's data as nothing; python-can as nothing too.
    EXPECT_EQ(Normalised(Read_with_log2asc(file.path)), expected);
}

// candump -l: the log file in the current folder, named by the local time.
TEST(CandumpLog, DashLNamesTheFileAsCandump)
{
    const std::string dir = Build_dir() + "/tests/candump_l_" + std::to_string(getpid());
    ASSERT_EQ(::Run("rm -rf " + dir + " && mkdir " + dir).exit_code, 0);
    const Run_result r = ::Run("cd " + dir + " && env RAVIK_SIM_TRAFFIC=200 " + Build_dir() +
        "/bin/ravik-can dump -n 3 --timeout 20 -l");
    const Run_result listing = ::Run("ls " + dir);
    const std::string written =
        Read_file(dir + "/" + (Lines(listing.output).empty() ? "" : Lines(listing.output)[0]));
    ::Run("rm -rf " + dir);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> files = Lines(listing.output);
    ASSERT_EQ(files.size(), 1u) << listing.output;
    const std::string& name = files[0];
    // candump-YYYY-MM-DD_HHMMSS.log
    const std::string shape = "candump-####-##-##_######.log";
    ASSERT_EQ(name.size(), shape.size()) << name;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == '#' ? std::isdigit(uint8_t(name[i])) != 0 : name[i] == shape[i]) << name;
    EXPECT_NE(r.output.find("logging to " + name), std::string::npos) << r.output;
    EXPECT_EQ(Lines(written).size(), 3u) << written;
    EXPECT_EQ(written.find("(17"), 0u) << written; // candump's log format, the host's time
    for (const std::string& l : Lines(r.output))
        EXPECT_FALSE(Is_dump_line(l)) << "-l leaves stdout quiet: " << l;
}

TEST(CandumpLog, DumpWritesWhatTheReadersRead)
{
    const Scratch_file file("ravik_can_candump.log");
    const Run_result r = Run_tool("RAVIK_SIM_TRAFFIC=200", "dump -n 20 --timeout 20 -f " + file.path);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const std::string& l : Lines(r.output))
        EXPECT_FALSE(Is_dump_line(l)) << "-l leaves stdout quiet: " << l;

    // The simulated interface's traffic: identifier 100 + sequence, the
    // sequence and its complement as data, from 0 once connected.
    Seen expected;
    for (uint32_t seq = 0; seq < 20; ++seq) {
        char data[17];
        std::snprintf(data, sizeof data, "%02X000000%02XFFFFFF", seq, 0xFF - seq);
        expected.push_back(Expected(0x100 + seq, false, false, 8, data));
    }
    const std::string text = Read_file(file.path);
    ASSERT_EQ(Lines(text).size(), 20u) << text;
    EXPECT_EQ(Normalised(Read_with_python_can(file.path)), expected) << text;
    EXPECT_EQ(Normalised(Read_with_log2asc(file.path)), expected) << text;
}

} // namespace
