/*
 * Lets the simulator's tests set up a world, talk to it through the driver calls and take apart
 * what comes back. Fresh_world restarts the one shared session and has to come before the driver
 * helpers. Bytes read by Received go through Bodies, which splits and unescapes frames, and type 5
 * bodies then go through Records. A listener added at program start stops the session after each
 * test and deletes its scratch directory. The helpers report failures as test expectations.
 */
#include "sim_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

// The process id keeps test programs running side by side apart. Parameterised tests have slashes
// in their names, which would otherwise act as directory separators.
std::string Test_stem(const testing::TestInfo& info)
{
    std::string name = std::string(info.test_suite_name()) + "-" + info.name();
    for (char& c : name)
        if (c == '/') c = '_';
    return testing::TempDir() + "ravik-simtest-" + std::to_string(getpid()) + "-" + name;
}

std::string Test_stem() { return Test_stem(*testing::UnitTest::GetInstance()->current_test_info()); }

// Each test's scratch directory goes when the test ends, after the world
// that may write into it.
struct Remove_test_files : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override
    {
        test_support::Test_session().Stop();
        // With an error code the removal does not throw, and a test that made no directory is no
        // special case.
        std::error_code ignored;
        std::filesystem::remove_all(Test_stem(info) + ".d", ignored);
    }
};

// Runs during static initialisation, before the tests; the listener list owns the new object and
// deletes it.
[[maybe_unused]] const bool Registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Remove_test_files);
    return true;
}();
} // namespace

void Fresh_world(const test_support::Sim_settings& vars)
{
    test_support::Sim_settings settings = {
        {"RAVIK_SIM_LATENCY", "0"}}; // an instant chip unless the test names a timer
    // The test's own settings go after the default, so a latency named by the test comes later in
    // the list.
    settings.insert(settings.end(), vars.begin(), vars.end());
    test_support::Test_session().Start(settings, test_support::Sim_log::kept);
}

std::vector<std::string> Log_lines() { return test_support::Test_session().Log_lines(); }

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

// A failed check returns from this helper only, and the calling test carries on. A short write
// counts as a failure.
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
        // Checked first, so that an escaped 0xAC or 0xAD is data: AC 02 AE AD AD gives the body 02
        // AD. A frame still open at the end of the bytes is dropped.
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
    // Starts after the type byte. Each record has 9 fixed bytes: four of identifier, the length
    // and four of timestamp, low byte first. An 11-byte body thus holds one record with one data
    // byte.
    while (p + 9 <= body.size()) {
        const uint8_t sidh = body[p], sidl = body[p + 1], eidh = body[p + 2], eidl = body[p + 3];
        const uint8_t dlc = body[p + 4];
        const size_t length = (dlc & 0x0F) <= 8 ? (dlc & 0x0F) : 0;
        Can_record r;
        // FF E8 AB CD has the extended bit set and gives 0x80000000, FF << 21, 7 << 18 and ABCD,
        // together 0x9FFCABCD.
        if (sidl & 0x08)
            r.id_value = 0x80000000u | uint32_t(sidh) << 21 | uint32_t(sidl >> 5) << 18 |
                uint32_t(sidl & 0x03) << 16 | uint32_t(eidh) << 8 | eidl;
        else
            r.id_value = uint32_t(sidh) << 3 | uint32_t(sidl >> 5);
        if (dlc & 0x40) r.id_value |= 0x40000000u;
        r.timestamp = uint32_t(body[p + 5]) | uint32_t(body[p + 6]) << 8 | uint32_t(body[p + 7]) << 16 |
            uint32_t(body[p + 8]) << 24;
        // Stopping at a cut-off record leaves p short of the end, so the check after the loop
        // reports it.
        if (p + 9 + length > body.size()) break;
        r.data.assign(body.begin() + long(p + 9), body.begin() + long(p + 9 + length));
        out.push_back(r);
        p += 9 + length;
    }
    EXPECT_EQ(p, body.size()) << "records do not fill the body";
    return out;
}

// Layout is a zero byte, the address high byte first, the data length, the data and the checksum,
// which brings the sum of all bytes to 0 modulo 256. Address 0x1234 with data 01 sums to 0x48, so
// the checksum is 0xB8. The length has one byte, so data may not exceed 255 bytes.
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
