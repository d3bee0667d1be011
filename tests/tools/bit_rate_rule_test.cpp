// The bit-rate rule every front end applies.
#include "bit_rate_rule.h"

#include <gtest/gtest.h>

using namespace ravik::ravdll_client;

namespace {

struct Row {
    int64_t rate;
    bool accepted;
    int64_t nearest;
};

// The accepted rates show the tolerance: 95000 is 238 away from 95238, about 0.25 %, while 490000
// is 10000 away from 500000, about 2 %. Rates beyond either end get the end itself as the nearest,
// and the last row does not fit in 32 bits.
const Row Rows[] = {
    {0, false, 12500},
    {10000, false, 12500}, // classic CAN's lowest, which the interface's clock cannot make
    {12500, true, 12500},
    {95000, true, 95238},
    {490000, false, 500000},
    {500000, true, 500000},
    {1000000, true, 1000000},
    {1005000, false, 1000000}, // within 1 %, but above classic CAN
    {2000000, false, 1000000},
    {-5, false, 12500},
    {INT64_C(5000000000), false, 1000000},
};

TEST(Bit_rate_rule, TakesClassicRatesMadeWithinOnePercent)
{
    for (const Row& row : Rows) {
        SCOPED_TRACE(row.rate);
        const Bit_rate_verdict v = Check_bit_rate(row.rate);
        EXPECT_EQ(v.accepted, row.accepted);
        EXPECT_EQ(v.nearest, row.nearest);
        // The verdict and the message must agree: the text is empty exactly when the rate is
        // accepted, and otherwise names the same nearest rate.
        const std::string refusal = Bit_rate_refusal(row.rate);
        EXPECT_EQ(refusal.empty(), row.accepted) << refusal;
        if (!row.accepted) {
            EXPECT_NE(
                refusal.find("the nearest the interface makes is " + std::to_string(row.nearest) + " bit/s"),
                std::string::npos)
                << refusal;
        }
    }
}

} // namespace
