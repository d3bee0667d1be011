// Whole flashes at the link's real speed under a coarse system timer (the
// test runs with Windows' default 15.625 ms step): the greeting is then
// often repeated before its reply is read, and the late replies must never
// acknowledge a block. Every flash must end done with the device's memory
// equal to its image. One interface at a time, as a busier simulated
// interface reads replies later and hides the fault; the flashes of a row
// are shared out among a few test cases, which run in parallel.
#include "device_access.h"
#include "transfer.h"
#include "loader_world.h"
#include "ravik_sim.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace ravik::device_access;
using namespace ravik::loader;

namespace {

constexpr int Flashes = 200; // a row
constexpr int Shares = 4;

struct Timer_row {
    const char* name;
    const char* sim_latency; // the chip's latency timer at power-on
    int loader_timer_ms;     // set after opening; -1 keeps what the loader opens it with (1 ms)
};

const Timer_row Timer_rows[] = {{"NoLatencyTimer", "0", 0}, {"AsTheLoaderOpens", "16", -1}};

class LoaderFlashLoop : public testing::TestWithParam<std::tuple<int, int>> { };

TEST_P(LoaderFlashLoop, EveryFlashEndsWithTheImageInMemory)
{
    const auto [row_index, share] = GetParam();
    const Timer_row& row = Timer_rows[row_index];
    test_support::Test_session().Start({{"RAVIK_SIM_DEVICES", "1"},
        {"RAVIK_SIM_BAUD", std::to_string(Link_baud)}, {"RAVIK_SIM_LATENCY", row.sim_latency}});
    ASSERT_TRUE(Load_driver());
    ASSERT_EQ(1, Enumerate_devices());
    std::mt19937 random(27 + share);
    int done = 0, wrong = 0;
    Flash_image image;
    for (int flash = 0; flash < Flashes / Shares; ++flash) {
        // A new image each time, so that a block left unwritten shows.
        for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
        auto device = std::make_unique<Device>();
        ASSERT_TRUE(Open_device(*device, 0, Loader_flavour));
        if (row.loader_timer_ms >= 0)
            Driver.FT_SetLatencyTimer(Device_handle(*device), uint8_t(row.loader_timer_ms));
        if (!Transfer_driver {}.Run(std::move(device), image).done) continue;
        ++done;
        if (Sim_memory(0) != std::vector<uint8_t>(image.bytes.begin(), image.bytes.end())) ++wrong;
    }
    EXPECT_EQ(0, wrong) << "flashes that ended done with memory other than the image";
    EXPECT_EQ(Flashes / Shares, done);
}

INSTANTIATE_TEST_SUITE_P(Timers, LoaderFlashLoop,
    testing::Combine(testing::Range(0, int(std::size(Timer_rows))), testing::Range(0, Shares)),
    [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
        return std::string(Timer_rows[std::get<0>(info.param)].name) + "_" +
            std::to_string(std::get<1>(info.param) + 1);
    });

} // namespace
