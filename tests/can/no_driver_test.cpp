// RAVDLL with no driver library to be found.
#include "ravdll.h"
#include "library_testing.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ravik::ravdll;

namespace {
std::vector<int32_t> Codes;
void RAVDLL_CALL On_error(int32_t code) { Codes.push_back(code); }
} // namespace

TEST(CanNoDriver, ConstructReports2AndTheLibraryStaysUnconstructed)
{
    Reset_library();
    Codes.clear();
    Register_error_event(On_error);
    EXPECT_EQ(Construct_Commdev(), 0);
    EXPECT_EQ(Get_number_connected_device(), 0);
    // Starts non-null so that the null check below proves the call wrote to it.
    const char* name = "untouched";
    Get_name_device(&name, 0);
    EXPECT_EQ(name, nullptr);
    Start_Commdev(0);
    EXPECT_EQ(Select_line(1), 0);
    Stop_Commdev();
    // The whole sequence is compared: six library calls follow the registration but only three
    // codes arrive, so an extra or reordered report fails too.
    EXPECT_EQ(
        Codes, (std::vector<int32_t> {RAVDLL_NO_DRIVER, RAVDLL_NOT_CONSTRUCTED, RAVDLL_NOT_CONSTRUCTED}));
}
