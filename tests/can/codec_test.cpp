// The wire format, the command queue, record decoding and the bit-timing
// choice, driven directly (no device involved).
#include "can_library/bit_timing.h"
#include "can_library/library.h"
#include "can_library/link/frame.h"
#include "can_library/link/handle_frame.h"
#include "can_library/link/queue.h"
#include "wire_examples.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::vector<int32_t> Codes;
void RAVDLL_CALL Record_code(int32_t code) { Codes.push_back(code); }

struct Received {
    uint32_t identifier;
    Bytes data;
    bool null_data;
    int32_t length;
    uint32_t timestamp;
};
std::vector<Received> Records;
void RAVDLL_CALL Record_frame(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    Records.push_back({identifier, data ? Bytes(data, data + std::max(length, 0)) : Bytes {}, data == nullptr,
        length, timestamp});
}

// Every body the decoder hands over for `input`.
std::vector<Bytes> Decode(const Bytes& input, Frame_decoder& d)
{
    std::vector<Bytes> bodies;
    for (uint8_t b : input) {
        const int32_t n = Decode_byte(d, b);
        if (n >= 0) bodies.emplace_back(d.body, d.body + n);
    }
    return bodies;
}

std::vector<Bytes> Decode(const Bytes& input)
{
    Frame_decoder d;
    return Decode(input, d);
}

Bytes Transmitted(int32_t k) { return Bytes(Lib.transmit_frame, Lib.transmit_frame + k); }

class CanQueue : public testing::Test {
protected:
    void SetUp() override
    {
        Codes.clear();
        Register_error_event(Record_code);
        Clear_queue();
    }
};

} // namespace

TEST(CanFrame, ExamplesEncodeAndDecodeBothWays)
{
    for (const auto& e : Wire_examples) {
        SCOPED_TRACE(e.name);
        Bytes out(2 * e.body.size() + 2);
        out.resize(Encode_frame(e.body.data(), e.body.size(), out.data()));
        EXPECT_EQ(out, e.frame);
        EXPECT_EQ(Decode(e.frame), std::vector<Bytes> {e.body});
    }
}

TEST(CanFrame, ReceivingRules)
{
    Bytes long_frame(302, 0x11); // a body of 300 bytes
    long_frame.front() = 0xAC;
    long_frame.back() = 0xAD;

    struct Row {
        const char* name;
        Bytes input;
        std::vector<Bytes> bodies;
    } rows[] = {
        {"start byte restarts the body", {0xAC, 0x01, 0x02, 0xAC, 0x03, 0xAD}, {{0x03}}},
        {"end byte without a start", {0x01, 0x02, 0xAD}, {{0x01, 0x02}}},
        {"escaped delimiters are data", {0xAC, 0x05, 0xAE, 0xAD, 0xAE, 0xAC, 0xAE, 0xAE, 0xAD},
            {{0x05, 0xAD, 0xAC, 0xAE}}},
        {"empty body", {0xAC, 0xAD}, {{}}},
        {"two frames back to back", {0xAC, 0x01, 0xAD, 0xAC, 0x02, 0x09, 0xAD}, {{0x01}, {0x02, 0x09}}},
        {"bytes between frames start the next body", {0xAC, 0x01, 0xAD, 0x07, 0xAD}, {{0x01}, {0x07}}},
        {"long body cut at 256", long_frame, {Bytes(256, 0x11)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Decode(row.input), row.bodies);
    }
}

TEST(CanFrame, EscapeCarriesAcrossReads)
{
    Frame_decoder d;
    EXPECT_TRUE(Decode({0xAC, 0x05, 0xAE}, d).empty());
    EXPECT_EQ(Decode({0xAD, 0xAD}, d), std::vector<Bytes> {Bytes({0x05, 0xAD})});
}

TEST_F(CanQueue, HoldsSeventyThreeCanCommandsOfFourteenBytes)
{
    const uint8_t payload[12] = {};
    for (int i = 0; i < 73; ++i) ASSERT_TRUE(Put_message(2, 12, payload)) << i;
    EXPECT_FALSE(Put_message(2, 12, payload));
    EXPECT_EQ(Codes, std::vector<int32_t> {RAVDLL_QUEUE_FULL});
}

TEST_F(CanQueue, PayloadLimit)
{
    const Bytes payload(300, 0x5A);
    struct Row {
        int32_t n;
        bool accepted;
        std::vector<int32_t> codes;
    } rows[] = {
        {253, true, {}}, {254, false, {RAVDLL_TOO_LONG}}, {-1, false, {RAVDLL_TOO_LONG}}, {0, true, {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.n);
        Clear_queue();
        Codes.clear();
        EXPECT_EQ(Put_message(9, row.n, payload.data()), row.accepted);
        EXPECT_EQ(Codes, row.codes);
        EXPECT_EQ(Queue_has_message(), row.accepted);
    }
}

TEST_F(CanQueue, LongestPayloadIsSentWhole)
{
    const Bytes payload(253, 0xAD); // every body byte escaped, the worst case
    ASSERT_TRUE(Put_message(0xAE, 253, payload.data()));
    const int32_t k = Send_next_message();
    ASSERT_EQ(k, 2 + 2 * 254);
    Bytes expected {0xAC, 0xAE, 0xAE};
    for (int i = 0; i < 253; ++i) expected.insert(expected.end(), {0xAE, 0xAD});
    expected.push_back(0xAD);
    EXPECT_EQ(Transmitted(k), expected);
}

TEST_F(CanQueue, MessagesLeaveInOrderAndAcrossTheEnd)
{
    // Start close to the end so the second message wraps from 1023 to 0.
    Lib.queue.read = 1018;
    Lib.queue.write = 1018;
    const auto& a = Wire("select_line_3");
    const auto& b = Wire("transmit_escaped");
    ASSERT_TRUE(Put_message(a.body[0], 1, a.body.data() + 1));
    ASSERT_TRUE(Put_message(b.body[0], static_cast<int32_t>(b.body.size() - 1), b.body.data() + 1));
    ASSERT_LT(Lib.queue.write.load(), 1018u);
    int32_t k = Send_next_message();
    EXPECT_EQ(Transmitted(k), a.frame);
    k = Send_next_message();
    EXPECT_EQ(Transmitted(k), b.frame);
    EXPECT_EQ(Send_next_message(), 0);
    EXPECT_FALSE(Queue_has_message());
}

TEST_F(CanQueue, RoomFreedByTheConsumerIsReused)
{
    const uint8_t payload[12] = {};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 73; ++i) ASSERT_TRUE(Put_message(2, 12, payload));
        for (int i = 0; i < 73; ++i) ASSERT_EQ(Send_next_message(), 15);
        EXPECT_EQ(Send_next_message(), 0);
    }
    EXPECT_TRUE(Codes.empty());
}

TEST(CanBitTiming, ChoosesTheNearestCandidate)
{
    struct Row {
        int32_t rate;
        int32_t p, s;
        Bytes registers;
    } rows[] = {
        {1000000, 5, 1, {0x04, 0x80, 0x40}},
        {500000, 10, 1, {0x09, 0x80, 0x40}},
        {250000, 20, 1, {0x13, 0x80, 0x40}},
        {125000, 40, 1, {0x27, 0x80, 0x40}},
        {95238, 30, 2, {0x1D, 0x89, 0x41}},
        {33333, 60, 3, {0x3B, 0x92, 0x42}},
        {10000, 64, 8, {0x3F, 0xBF, 0x47}},
        {1052631, 1, 6, {0x00, 0xAD, 0x45}},
        {0, 64, 8, {0x3F, 0xBF, 0x47}},
        {INT32_MIN, 64, 8, {0x3F, 0xBF, 0x47}},
        {INT32_MAX, 1, 1, {0x00, 0x80, 0x40}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        const Bit_timing t = Choose_bit_timing(row.rate);
        EXPECT_EQ(t.prescaler, row.p);
        EXPECT_EQ(t.segment, row.s);
        EXPECT_EQ(Bytes(t.registers, t.registers + 3), row.registers);
    }
}

TEST_F(CanQueue, SetBrQueuesTheRegistersEscaped)
{
    Lib.constructed = true; // no device needed to fill the queue
    ASSERT_TRUE(Set_BR(1052631));
    const int32_t k = Send_next_message();
    EXPECT_EQ(Transmitted(k), Wire("bit_timing_1052631").frame);
}

TEST_F(CanQueue, SetBrReportsTheQueueVerdict)
{
    Lib.constructed = true;
    const uint8_t payload[12] = {};
    for (int i = 0; i < 73; ++i) ASSERT_TRUE(Put_message(2, 12, payload));
    EXPECT_EQ(Set_BR(500000), 0);
    EXPECT_EQ(Codes, std::vector<int32_t> {RAVDLL_QUEUE_FULL});
}

TEST(CanRecords, DecodedIntoIdentifierValues)
{
    struct Row {
        const char* name;
        Bytes body;
        std::vector<Received> calls;
    } rows[] = {
        {"standard", {0x05, 0x24, 0x60, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x11, 0x22},
            {{0x123, {0x11, 0x22}, false, 2, 16}}},
        {"extended", {0x05, 0xFF, 0xE8, 0xAB, 0xCD, 0x08, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8},
            {{0x9FFCABCD, {1, 2, 3, 4, 5, 6, 7, 8}, false, 8, 0x04030201}}},
        {"remote, then the next record 9 bytes later",
            {0x05, 0x24, 0x60, 0, 0, 0x40, 1, 0, 0, 0, 0x24, 0x60, 0, 0, 0x01, 2, 0, 0, 0, 0x77},
            {{0x40000123, {}, true, 0, 1}, {0x123, {0x77}, false, 1, 2}}},
        {"two records followed by two spare bytes",
            {0x05, 0x00, 0x20, 0, 0, 0x01, 0, 0, 0, 0, 0xAA, 0x00, 0x40, 0, 0, 0x01, 0, 0, 0, 0, 0xBB, 0xEE,
                0xEE},
            {{0x001, {0xAA}, false, 1, 0}, {0x002, {0xBB}, false, 1, 0}}},
        {"length 9 to 15 carries no data", {0x05, 0x00, 0x20, 0, 0, 0x0F, 5, 0, 0, 0},
            {{0x001, {}, true, 0, 5}}},
        {"record running past the body dropped", {0x05, 0x24, 0x60, 0, 0, 0x08, 0, 0, 0, 0, 1, 2, 3}, {}},
        {"too short", {0x05, 0x24, 0x60, 0x00}, {}},
        {"empty body", {}, {}},
        {"acknowledgement", {0x02, 0x24, 0x60, 0, 0, 0x01, 0, 0, 0, 0, 1}, {}},
    };
    Register_resive_event(Record_frame);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Records.clear();
        Handle_frame(row.body.data(), static_cast<int32_t>(row.body.size()), 0);
        ASSERT_EQ(Records.size(), row.calls.size());
        for (size_t i = 0; i < Records.size(); ++i) {
            EXPECT_EQ(Records[i].identifier, row.calls[i].identifier) << i;
            EXPECT_EQ(Records[i].data, row.calls[i].data) << i;
            EXPECT_EQ(Records[i].null_data, row.calls[i].null_data) << i;
            EXPECT_EQ(Records[i].length, row.calls[i].length) << i;
            EXPECT_EQ(Records[i].timestamp, row.calls[i].timestamp) << i;
        }
    }
    Register_resive_event(nullptr);
    Records.clear();
    const auto& standard = rows[0].body;
    Handle_frame(standard.data(), static_cast<int32_t>(standard.size()), 0);
    EXPECT_TRUE(Records.empty());
}
