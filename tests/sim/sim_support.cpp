#include "sim_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

const char* const Variables[] = {"RAVIK_SIM_DEVICES", "RAVIK_SIM_FLASH", "RAVIK_SIM_LOG", "RAVIK_SIM_BAUD",
    "RAVIK_SIM_LATENCY", "RAVIK_SIM_FAULT", "RAVIK_SIM_TRAFFIC", "RAVIK_SIM_CLOCK"};

std::string Test_stem(const testing::TestInfo& info)
{
    std::string name = std::string(info.test_suite_name()) + "-" + info.name();
    for (char& c : name)
        if (c == '/') c = '_';
    return testing::TempDir() + "ravik-simtest-" + std::to_string(getpid()) + "-" + name;
}

std::string Test_stem() { return Test_stem(*testing::UnitTest::GetInstance()->current_test_info()); }

// Each test's log and scratch directory go when the test ends; the world is
// reset without a log first, so the file is closed before it is removed.
struct Remove_test_files : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override
    {
        Set_variable("RAVIK_SIM_LOG", "");
        ravik_sim_reset();
        const std::string stem = Test_stem(info);
        std::error_code ignored;
        std::filesystem::remove(stem + ".log", ignored);
        std::filesystem::remove_all(stem + ".d", ignored);
    }
};

[[maybe_unused]] const bool Registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Remove_test_files);
    return true;
}();
} // namespace

void Set_variable(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    if (*value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

void Fresh_world(const std::vector<std::pair<std::string, std::string>>& vars)
{
    for (const char* v : Variables) Set_variable(v, "");
    const std::string log = Test_stem() + ".log";
    std::remove(log.c_str());
    Set_variable("RAVIK_SIM_LOG", log.c_str());
    Set_variable("RAVIK_SIM_LATENCY", "0"); // an instant chip unless the test names a timer
    for (const auto& [name, value] : vars) Set_variable(name.c_str(), value.c_str());
    ravik_sim_reset();
}

std::vector<std::string> Log_lines()
{
    std::vector<std::string> lines;
    std::ifstream in(std::getenv("RAVIK_SIM_LOG"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Scratch_dir()
{
    const std::string dir = Test_stem() + ".d";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

FT_HANDLE Open(int index)
{
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(index, &h), FT_OK);
    return h;
}

void Send(FT_HANDLE h, const Bytes& bytes)
{
    uint32_t written = 0;
    ASSERT_EQ(FT_Write(h, bytes.data(), uint32_t(bytes.size()), &written), FT_OK);
    ASSERT_EQ(written, bytes.size());
}

uint32_t Waiting(FT_HANDLE h)
{
    uint32_t n = 0;
    EXPECT_EQ(FT_GetQueueStatus(h, &n), FT_OK);
    return n;
}

Bytes Received(FT_HANDLE h)
{
    Bytes b(Waiting(h));
    uint32_t got = 0;
    EXPECT_EQ(FT_Read(h, b.data(), uint32_t(b.size()), &got), FT_OK);
    b.resize(got);
    return b;
}

std::vector<Bytes> Bodies(const Bytes& wire)
{
    std::vector<Bytes> bodies;
    Bytes body;
    bool escape = false;
    for (uint8_t b : wire) {
        if (escape) {
            escape = false;
            body.push_back(b);
        } else if (b == 0xAC) {
            body.clear();
        } else if (b == 0xAD) {
            bodies.push_back(body);
            body.clear();
        } else if (b == 0xAE) {
            escape = true;
        } else {
            body.push_back(b);
        }
    }
    return bodies;
}

std::vector<Can_record> Records(const Bytes& body)
{
    std::vector<Can_record> out;
    size_t p = 1;
    while (p + 9 <= body.size()) {
        const uint8_t sidh = body[p], sidl = body[p + 1], eidh = body[p + 2], eidl = body[p + 3];
        const uint8_t dlc = body[p + 4];
        const size_t length = (dlc & 0x0F) <= 8 ? (dlc & 0x0F) : 0;
        Can_record r;
        if (sidl & 0x08)
            r.id_value = 0x80000000u | uint32_t(sidh) << 21 | uint32_t(sidl >> 5) << 18 |
                uint32_t(sidl & 0x03) << 16 | uint32_t(eidh) << 8 | eidl;
        else
            r.id_value = uint32_t(sidh) << 3 | uint32_t(sidl >> 5);
        if (dlc & 0x40) r.id_value |= 0x40000000u;
        r.timestamp = uint32_t(body[p + 5]) | uint32_t(body[p + 6]) << 8 | uint32_t(body[p + 7]) << 16 |
            uint32_t(body[p + 8]) << 24;
        if (p + 9 + length > body.size()) break;
        r.data.assign(body.begin() + long(p + 9), body.begin() + long(p + 9 + length));
        out.push_back(r);
        p += 9 + length;
    }
    EXPECT_EQ(p, body.size()) << "records do not fill the body";
    return out;
}

Bytes Block(uint16_t address, const Bytes& data)
{
    Bytes b(data.size() + 5);
    b[1] = uint8_t(address >> 8);
    b[2] = uint8_t(address);
    b[3] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 4);
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) sum = uint8_t(sum + b[i]);
    b.back() = uint8_t(0 - sum);
    return b;
}
