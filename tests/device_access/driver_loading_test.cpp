// Binding a driver that is missing, or that lacks entry points.
#include "device_access.h"
#include "device_access_testing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace ravik::device_access;

namespace {

// Each case starts with no driver bound, whichever ran before it.
class DriverLoading : public testing::Test {
protected:
    void SetUp() override { Reset_device_access(); }
    Device device;
};

} // namespace

TEST_F(DriverLoading, MissingDriverLeavesEveryCallFailing)
{
    ASSERT_FALSE(Load_driver());
    EXPECT_EQ(Driver.library, nullptr);
    EXPECT_EQ(Enumerate_devices(), 0);
    EXPECT_FALSE(Open_device(device, 0, Loader_flavour));
    EXPECT_FALSE(Set_lines(device, true));
    uint32_t available = 7;
    EXPECT_NE(Device_queue_status(device, &available), FT_OK);
    EXPECT_FALSE(Load_driver_from("/nonexistent/libftd2xx.so"));
}

TEST_F(DriverLoading, UnresolvedEntriesFailInsteadOfJumpingThroughNull)
{
    ASSERT_TRUE(Load_driver_from(PARTIAL_DRIVER_PATH));
    EXPECT_FALSE(Driver.resolved.FT_SetLatencyTimer);
    ASSERT_EQ(Enumerate_devices(), 1);
    EXPECT_STREQ(Device_description(0), "Partial driver device");

    // FT_SetBaudRate is missing: the open fails and the device is closed again.
    EXPECT_FALSE(Open_device(device, 0, Loader_flavour));
    auto open_handles = reinterpret_cast<int (*)()>(dlsym(Driver.library, "partial_open_handles"));
    ASSERT_NE(open_handles, nullptr);
    EXPECT_EQ(open_handles(), 0);
    EXPECT_EQ(Device_handle(device), nullptr);

    EXPECT_NE(Driver.FT_SetDtr(nullptr), FT_OK);
    uint32_t written = 0;
    EXPECT_NE(Device_write(device, "x", 1, &written), FT_OK);
}
