// The wire format, the command queue, record decoding and the bit-timing
// choice, driven directly (no device involved).
#include "bit_timing.h"
#include "queue_drain.h"
#include "library.h"
#include "frame.h"
#include "handle_frame.h"
#include "link_state.h"
#include "own_frames.h"
#include "queue.h"
#include "wire_examples.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ravik::link;
using namespace ravik::ravdll;
using namespace ravik::ravdll_client;

namespace {

// The flat callbacks carry no context pointer, so what they report lands in vectors at file level.
// A test that uses one clears it first, or it would read what an earlier test left behind.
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
    // The data pointer is null for remote frames and for bad lengths; null_data keeps that apart
    // from an empty copy, which would look the same in `data`. The bytes are copied so the record
    // does not depend on the caller's buffer, and a negative length must not form a backward
    // range.
    Records.push_back({identifier, data ? Bytes(data, data + std::max(length, 0)) : Bytes {}, data == nullptr,
        length, timestamp});
}

// Every body the decoder hands over for `input`.
std::vector<Bytes> Decode(const Bytes& input, Frame_decoder& d)
{
    std::vector<Bytes> bodies;
    for (uint8_t b : input) {
        // Decode_byte gives a negative value until an end byte completes a body, then the body's
        // length. That length may be 0, so the test is >= 0: with > 0 the empty body of 0xAC 0xAD
        // would be lost. The body is copied out because the decoder reuses its buffer for the next
        // frame.
        const int32_t n = Decode_byte(d, b);
        if (n >= 0) bodies.emplace_back(d.body, d.body + n);
    }
    return bodies;
}

std::vector<Bytes> Decode(const Bytes& input)
{
    // A default decoder takes bytes before any start byte as a body; before_first_start is off
    // unless a test sets it.
    Frame_decoder d;
    return Decode(input, d);
}

// What the worker sends for the next queued message: the frame's length (0
// when the queue was empty) and the message's type.
struct Sent_message {
    // Zero is free to mean an empty queue, because even an empty body encodes to two bytes, the
    // start and the end.
    int32_t length = 0;
    uint8_t type = 0;
};

// A queue and a transmit frame buffer of the test's own.
class CanQueue : public testing::Test {
protected:
    bool Put(uint8_t type, int32_t n, const uint8_t* payload) { return Put_message(queue, type, n, payload); }
    // Takes the next message and encodes its frame, as the worker does.
    Sent_message Send()
    {
        Queued_message message;
        if (!Take_message(queue, message)) return {};
        // The type is read from the body as queued, not from the frame, where a type such as 0xAE
        // is preceded by an escape byte. message.length counts the type byte along with the
        // payload.
        return {
            static_cast<int32_t>(Encode_frame(message.body, message.length, frame.data())), message.body[0]};
    }
    Bytes Transmitted(const Sent_message& sent) const
    {
        // Call this before the next Send, which encodes into the same buffer.
        return Bytes(frame.begin(), frame.begin() + sent.length);
    }

    Command_queue queue;
    Frame_buffer frame {};
};

} // namespace

TEST(CanFrame, ExamplesEncodeAndDecodeBothWays)
{
    for (const auto& e : Wire_examples) {
        SCOPED_TRACE(e.name);
        // Room for the worst case: each body byte may be escaped into two, plus start and end. A
        // body of 3 bytes gets 8; the vector is then cut to the length Encode_frame returns.
        Bytes out(2 * e.body.size() + 2);
        out.resize(Encode_frame(e.body.data(), e.body.size(), out.data()));
        EXPECT_EQ(out, e.frame);
        EXPECT_EQ(Decode(e.frame), std::vector<Bytes> {e.body});
    }
}

TEST(CanFrame, ReceivedBytesIntoBodies)
{
    Bytes long_frame(302, 0x11); // a body of 300 bytes
    // Overwriting both ends leaves 300 bytes of 0x11 between the delimiters. The decoder keeps the
    // first 256, drops the other 44, and still hands over one body at the end byte.
    long_frame.front() = 0xAC;
    long_frame.back() = 0xAD;

    // 0xAC starts a frame, 0xAD ends it and 0xAE makes the byte after it data. In the escaped row
    // the pairs AE AD, AE AC and AE AE give AD, AC and AE, and only the last, bare 0xAD ends the
    // body.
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

// A link's decoder starts before the first start byte: the interface may be
// in the middle of a frame. What comes before that byte is no frame; from
// then on the rule above holds, bytes between frames included.
TEST(CanFrame, AfterAStartBytesBeforeTheFirstStartByteAreNoFrame)
{
    // Escapes count even before the first start byte. In 11 AE AC 22 AD the 0xAC is escaped, so
    // the link is still before its first frame and that 0xAD delivers nothing. In AE AE AC the
    // first two bytes form a pair, so the 0xAC is bare and does start a frame.
    struct Row {
        const char* name;
        Bytes input;
        std::vector<Bytes> bodies;
    } rows[] = {
        {"the tail of a frame", {0x00, 0xDD, 0x8B, 0xAD, 0xAC, 0x00, 0x05, 0x01, 0xAD}, {{0x00, 0x05, 0x01}}},
        {"an escaped start byte is not the start", {0x11, 0xAE, 0xAC, 0x22, 0xAD, 0xAC, 0x03, 0xAD}, {{0x03}}},
        {"an escaped escape before the start", {0xAE, 0xAE, 0xAC, 0x04, 0xAD}, {{0x04}}},
        {"bytes between frames after the first", {0x09, 0xAD, 0xAC, 0x01, 0xAD, 0x07, 0xAD}, {{0x01}, {0x07}}},
        {"nothing but end bytes", {0xAD, 0xAD}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Frame_decoder d;
        // Must be set before the first byte goes in. The first bare 0xAC ends this state for good:
        // in the fourth row the later 07 AD, with no start byte of its own, is a body again.
        d.before_first_start = true;
        EXPECT_EQ(Decode(row.input, d), row.bodies);
    }
}

TEST(CanFrame, EscapeCarriesAcrossReads)
{
    Frame_decoder d;
    // The first read stops on the escape byte, so the decoder has to remember it. In the next read
    // the first 0xAD is then data and the second ends the frame; had the escape been forgotten,
    // the result would be the body 05 followed by an empty one.
    EXPECT_TRUE(Decode({0xAC, 0x05, 0xAE}, d).empty());
    EXPECT_EQ(Decode({0xAD, 0xAD}, d), std::vector<Bytes> {Bytes({0x05, 0xAD})});
}

// The host programs' estimate of the frames still queued takes the same capacity.
TEST_F(CanQueue, HoldsSeventyThreeCanCommandsOfFourteenBytes)
{
    EXPECT_EQ(Queued_frame_bytes, 14u);
    // The ring has 1024 positions: 73 messages of 14 bytes take 1022, and a 74th would need 1036.
    // The 14 bytes are the 12 of the payload (4 of identifier, 8 of data) and 2 more for each
    // message.
    EXPECT_EQ(Queue_frame_capacity, 73u);
    const uint8_t payload[12] = {};
    for (uint32_t i = 0; i < Queue_frame_capacity; ++i) ASSERT_TRUE(Put(2, 12, payload)) << i;
    EXPECT_FALSE(Put(2, 12, payload));
}

TEST_F(CanQueue, PayloadLimit)
{
    const Bytes payload(300, 0x5A);
    // 253 is the longest payload; with the type byte that makes a body of 254. A null pointer is
    // accepted only with length 0. The buffer is longer than any n here, so a wrongly accepted row
    // would still read inside it.
    struct Row {
        int32_t n;
        const uint8_t* payload;
        bool accepted;
    } rows[] = {{253, payload.data(), true}, {254, payload.data(), false}, {-1, payload.data(), false},
        {0, payload.data(), true}, {0, nullptr, true}, {1, nullptr, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.n);
        // Without this, a message accepted in an earlier row would make Queue_has_message true for
        // a refused one.
        Clear_queue(queue);
        EXPECT_EQ(Payload_accepted(row.n, row.payload), row.accepted);
        EXPECT_EQ(Put(9, row.n, row.payload), row.accepted);
        EXPECT_EQ(Queue_has_message(queue), row.accepted);
    }
}

// The library's queueing tells the host why a command was refused.
TEST(CanCommands, RefusedPayloadsReport7)
{
    Codes.clear();
    Register_error_event(Record_code);
    const Bytes payload(300, 0x5A);
    EXPECT_FALSE(Queue_command(9, 254, payload.data()));
    EXPECT_FALSE(Queue_command(9, -1, payload.data()));
    EXPECT_FALSE(Queue_command(9, 1, nullptr));
    // Compared right after the calls, with no waiting: each refusal has to be reported before
    // Queue_command returns.
    EXPECT_EQ(Codes, std::vector<int32_t>(3, RAVDLL_TOO_LONG));
    // The registration belongs to the library, not to this test; left in place, it would go on
    // sending codes to Record_code.
    Register_error_event(nullptr);
}

TEST_F(CanQueue, LongestPayloadIsSentWhole)
{
    const Bytes payload(253, 0xAD); // every body byte escaped, the worst case
    ASSERT_TRUE(Put(0xAE, 253, payload.data()));
    const Sent_message sent = Send();
    // The body is the type and 253 payload bytes, 254 in all. Doubled by escapes that is 508, and
    // the two delimiters make 510.
    ASSERT_EQ(sent.length, 2 + 2 * 254);
    EXPECT_EQ(sent.type, 0xAE); // the type as queued, though escaped on the wire
    Bytes expected {0xAC, 0xAE, 0xAE};
    for (int i = 0; i < 253; ++i) expected.insert(expected.end(), {0xAE, 0xAD});
    expected.push_back(0xAD);
    EXPECT_EQ(Transmitted(sent), expected);
}

TEST_F(CanQueue, QueuedExamplesLeaveAsTheirFramesWithTheirTypes)
{
    for (const auto& e : Wire_examples) {
        SCOPED_TRACE(e.name);
        // A body begins with its type, which Put takes separately, so the payload is one byte
        // shorter and starts at the second byte.
        ASSERT_TRUE(Put(e.body[0], static_cast<int32_t>(e.body.size() - 1), e.body.data() + 1));
        const Sent_message sent = Send();
        EXPECT_EQ(Transmitted(sent), e.frame);
        EXPECT_EQ(sent.type, e.body[0]);
    }
}

TEST_F(CanQueue, MessagesLeaveInOrderAndAcrossTheEnd)
{
    // Start close to the end so the second message wraps from 1023 to 0.
    queue.read = 1018;
    // Equal indices mean an empty queue, so both have to be moved together; otherwise Take_message
    // would read positions nothing was written to.
    queue.write = 1018;
    const auto& a = Wire("select_line_3");
    const auto& b = Wire("transmit_escaped");
    ASSERT_TRUE(Put(a.body[0], 1, a.body.data() + 1));
    ASSERT_TRUE(Put(b.body[0], static_cast<int32_t>(b.body.size() - 1), b.body.data() + 1));
    // Proves that the write index really passed the end. If the sizes of the examples changed, the
    // test could otherwise pass without covering the wrap.
    ASSERT_LT(queue.write.load(), 1018u);
    Sent_message sent = Send();
    EXPECT_EQ(Transmitted(sent), a.frame);
    EXPECT_EQ(sent.type, a.body[0]);
    sent = Send();
    EXPECT_EQ(Transmitted(sent), b.frame);
    EXPECT_EQ(sent.type, b.body[0]);
    EXPECT_EQ(Send().length, 0);
    EXPECT_FALSE(Queue_has_message(queue));
}

TEST_F(CanQueue, RoomFreedByTheConsumerIsReused)
{
    const uint8_t payload[12] = {};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 73; ++i) ASSERT_TRUE(Put(2, 12, payload));
        // 15 is the start byte, the type, 12 payload bytes and the end byte; neither 2 nor 0 needs
        // an escape. Each round moves the indices by 1022, so the second begins just before the
        // end of the ring and its first message already wraps.
        for (int i = 0; i < 73; ++i) ASSERT_EQ(Send().length, 15);
        EXPECT_EQ(Send().length, 0);
    }
}

TEST(CanBitTiming, ChoosesTheNearestCandidate)
{
    // The exact rows fit rate = 20,000,000 / (p * (3s + 1)): 30 * 7 = 210 gives 95238. Where two
    // pairs give the same rate, the rows take the smaller s: 1000000 is 5 * 4 and not 2 * 10.
    // Rates beyond either end get the slowest pair (64, 8), which is 12500, or the fastest (1, 1),
    // which is 5000000.
    struct Row {
        int32_t rate;
        int32_t p, s;
        // The first register is p - 1. The second is 0x80 plus s - 1 in two neighbouring three-bit
        // fields, the third 0x40 plus s - 1. For s = 6 that gives 0x80 + 0x28 + 0x05 = 0xAD and
        // 0x45.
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

TEST_F(CanQueue, BitTimingRegistersLeaveEscaped)
{
    const Bit_timing timing = Choose_bit_timing(1052631); // BRGCON2 0xAD
    // The middle register equals the end byte here. Sent without its escape, it would end the
    // frame after two of the body's four bytes.
    ASSERT_TRUE(Put(Type_bit_timing, 3, timing.registers));
    EXPECT_EQ(Transmitted(Send()), Wire("bit_timing_1052631").frame);
}

TEST(CanRecords, DecodedIntoIdentifierValues)
{
    // After the type 5, a record is 4 identifier bytes, a length byte, a 4-byte timestamp with the
    // lowest byte first, then the data. Standard identifiers use the top 11 bits: 0x24 << 3 is
    // 0x120, 0x60 >> 5 is 3, together 0x123. Bit 0x08 of the second byte marks an extended one,
    // reported with bit 31 set.
    struct Row {
        const char* name;
        Bytes body;
        // Bit 0x40 of the length byte marks a remote frame, reported with bit 30 and no data; the
        // next record then follows right after the 9 header bytes. A rest too short for a header,
        // or for the data its length announces, ends the body without a call.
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
    Link_state link; // not running: nothing here stops a link
    link.receive_callback = Record_frame;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Records.clear();
        // For the empty body the length is 0 and the pointer may be null, so the length has to be
        // looked at before the type byte is read.
        Handle_frame(link, row.body.data(), static_cast<int32_t>(row.body.size()), 0);
        // Ends the test on a wrong count, since the loop below indexes row.calls by the number of
        // records received.
        ASSERT_EQ(Records.size(), row.calls.size());
        for (size_t i = 0; i < Records.size(); ++i) {
            EXPECT_EQ(Records[i].identifier, row.calls[i].identifier) << i;
            EXPECT_EQ(Records[i].data, row.calls[i].data) << i;
            EXPECT_EQ(Records[i].null_data, row.calls[i].null_data) << i;
            EXPECT_EQ(Records[i].length, row.calls[i].length) << i;
            EXPECT_EQ(Records[i].timestamp, row.calls[i].timestamp) << i;
        }
    }
    // With no callback set, a record that decodes well must simply be dropped.
    link.receive_callback = nullptr;
    Records.clear();
    const auto& standard = rows[0].body;
    Handle_frame(link, standard.data(), static_cast<int32_t>(standard.size()), 0);
    EXPECT_TRUE(Records.empty());
}

// Version answers as the link's state meets them; none of these rows may
// close a device (a wrong answer only stops the link that received it).
TEST(CanVersion, AnswersByLinkState)
{
    // An answer counts only if it comes from the worker of the link's present generation and the
    // link still runs. The third row is a wrong version from worker 1 while the link runs as 2: it
    // must neither report a code nor stop the newer link. CONNECTED is reported only on the change
    // from not connected.
    struct Row {
        const char* name;
        Bytes body;
        bool connected_before;
        uint32_t from_generation; // the worker that received the frame; the link runs as 2
        bool running_before;
        std::vector<int32_t> codes;
        bool connected_after;
    } rows[] = {
        {"first right answer", {0x00, 0x05, 0x01}, false, 2, true, {RAVDLL_CONNECTED}, true},
        {"later right answer", {0x00, 0x05, 0x01}, true, 2, true, {}, true},
        {"wrong answer to an earlier link's worker", {0x00, 0x04, 0x01}, true, 1, true, {}, true},
        {"short answer after the stop", {0x00, 0x05}, false, 2, false, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Link_state link;
        link.error_callback = Record_code;
        link.generation = 2;
        link.running = row.running_before;
        link.connected = row.connected_before;
        Codes.clear();
        Handle_frame(link, row.body.data(), static_cast<int32_t>(row.body.size()), row.from_generation);
        EXPECT_EQ(Codes, row.codes);
        EXPECT_EQ(link.connected.load(), row.connected_after);
        EXPECT_EQ(link.running.load(), row.running_before);
    }
}

// The link's own frames among the received: a return matches the oldest
// frame written with the same identifier, length and data (a remote frame's
// data aside), within the window; each written frame is returned at most once.
TEST(CanOwnFrames, ReturnsMatchTheFramesWritten)
{
    using namespace std::chrono_literals;
    struct Sent {
        uint32_t identifier;
        Bytes data;
        std::chrono::milliseconds age; // written this long before the returns
    };
    struct Returned {
        uint32_t identifier;
        Bytes data;
        uint32_t sequence; // 0: not own
    };
    // A match uses up its own note and no other. With one return missing, frame 2 is matched first
    // and frame 1 can still be matched after it; of two identical frames the returns give 1, then
    // 2, then 0. Length counts as well as content, so {1, 0} does not match {1}.
    struct Row {
        const char* name;
        std::vector<Sent> sent;
        std::vector<Returned> returned;
    } rows[] = {
        {"in order", {{0x100, {1}, 0ms}, {0x101, {2}, 0ms}}, {{0x100, {1}, 1}, {0x101, {2}, 2}}},
        {"another node's frame between", {{0x100, {1}, 0ms}}, {{0x200, {1}, 0}, {0x100, {1}, 1}}},
        {"same identifier, other data", {{0x100, {1}, 0ms}}, {{0x100, {2}, 0}, {0x100, {1, 0}, 0}}},
        {"identical frames, oldest first", {{0x100, {1}, 0ms}, {0x100, {1}, 0ms}},
            {{0x100, {1}, 1}, {0x100, {1}, 2}, {0x100, {1}, 0}}},
        {"one return missing", {{0x100, {1}, 0ms}, {0x101, {2}, 0ms}}, {{0x101, {2}, 2}, {0x100, {1}, 1}}},
        {"too old", {{0x100, {1}, 600ms}, {0x101, {2}, 0ms}}, {{0x100, {1}, 0}, {0x101, {2}, 2}}},
        {"remote frame: data not compared", {{RAVDLL_ID_REMOTE | 0x100, {0, 0}, 0ms}},
            {{RAVDLL_ID_REMOTE | 0x100, {7, 7}, 1}}},
        {"extended is not standard", {{0x100, {}, 0ms}}, {{RAVDLL_ID_EXTENDED | 0x100, {}, 0}, {0x100, {}, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Own_frames own;
        // One time is used for writing and matching alike, so each frame's age is exactly the
        // row's, however slowly the test runs.
        const auto now = Own_clock::now();
        uint32_t sequence = 0;
        for (const Sent& s : row.sent) {
            Sent_frame f;
            f.identifier = s.identifier;
            f.length = int32_t(s.data.size());
            std::copy(s.data.begin(), s.data.end(), f.data);
            // Numbering starts at 1, because Own_match answers 0 for a frame that is not the
            // link's own.
            f.sequence = ++sequence;
            f.written = now - s.age;
            Own_written(own, f);
        }
        for (const Returned& r : row.returned)
            EXPECT_EQ(Own_match(own, r.identifier, r.data.data(), int32_t(r.data.size()), now), r.sequence);
    }
}

// More frames written than the ring holds: the oldest notes give way.
TEST(CanOwnFrames, TheOldestNotesGiveWay)
{
    Own_frames own;
    const auto now = Own_clock::now();
    // Two more than the ring holds: the last two writes replace the notes of frames 1 and 2, so 3
    // is the oldest still known.
    for (uint32_t i = 1; i <= Own_frames::Capacity + 2; ++i) {
        Sent_frame f;
        f.identifier = i;
        f.sequence = i;
        f.written = now;
        Own_written(own, f);
    }
    EXPECT_EQ(Own_match(own, 1, nullptr, 0, now), 0u);
    EXPECT_EQ(Own_match(own, 2, nullptr, 0, now), 0u);
    EXPECT_EQ(Own_match(own, 3, nullptr, 0, now), 3u);
    EXPECT_EQ(Own_match(own, Own_frames::Capacity + 2, nullptr, 0, now), Own_frames::Capacity + 2);
}
