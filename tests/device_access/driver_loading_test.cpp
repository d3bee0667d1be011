// Binding a driver that is missing, or that lacks entry points.
#include "device_access/device_access.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

TEST(DriverLoading, MissingDriverLeavesEveryCallFailing)
{
    ASSERT_FALSE(Load_driver());
    EXPECT_EQ(Driver.library, nullptr);
    EXPECT_EQ(Enumerate_devices(), 0);
    EXPECT_FALSE(Open_device(0));
    EXPECT_FALSE(Set_lines(0, true));
    uint32_t available = 7;
    EXPECT_NE(Device_queue_status(&available), FT_OK);
    EXPECT_FALSE(Load_driver_from("/nonexistent/libftd2xx.so"));
}

TEST(DriverLoading, UnresolvedEntriesFailInsteadOfJumpingThroughNull)
{
    ASSERT_TRUE(Load_driver_from(PARTIAL_DRIVER_PATH));
    EXPECT_FALSE(Driver.resolved.FT_SetLatencyTimer);
    ASSERT_EQ(Enumerate_devices(), 1);
    EXPECT_STREQ(Device_description(0), "Partial driver device");

    // FT_SetBaudRate is missing: the open fails and the device is closed again.
    EXPECT_FALSE(Open_device(0));
    auto open_handles = reinterpret_cast<int (*)()>(dlsym(Driver.library, "partial_open_handles"));
    ASSERT_NE(open_handles, nullptr);
    EXPECT_EQ(open_handles(), 0);
    EXPECT_EQ(Device_handle(0), nullptr);

    EXPECT_NE(Driver.FT_SetDtr(nullptr), FT_OK);
    uint32_t written = 0;
    EXPECT_NE(Device_write("x", 1, &written), FT_OK);
}
