// The CAN firmware: framed messages, acknowledgements, loopback, traffic.
#include "sim_support.h"

#include <gtest/gtest.h>

namespace {

// One conversation in raw wire bytes, with framing and escapes included. Two tests run the same
// table, once in whole writes and once byte by byte, so a new row must hold for both. An empty
// device side means that no answer may come.
struct Exchange {
    const char* name;
    Bytes host;
    Bytes device;
};

// Wire examples, written once: what the host sends, what comes back.
const Exchange Exchanges[] = {
    {"connect", {0xAC, 0x00, 0xAD}, {0xAC, 0x00, 0x05, 0x01, 0xAD}},
    {"select line", {0xAC, 0x01, 0x02, 0xAD}, {0xAC, 0x01, 0xAD}},
    {"keep-alive", {0xAC, 0x03, 0xAD}, {0xAC, 0x03, 0xAD}},
    {"line status", {0xAC, 0x04, 0x01, 0xAD}, {0xAC, 0x04, 0xAD}},
    {"bit timing", {0xAC, 0x06, 0x01, 0xBA, 0x07, 0xAD}, {0xAC, 0x06, 0xAD}},
    {"escaped payload", {0xAC, 0x06, 0xAE, 0xAC, 0xAE, 0xAD, 0xAE, 0xAE, 0xAD}, {0xAC, 0x06, 0xAD}},
    {"escaped type", {0xAC, 0xAE, 0x03, 0xAD}, {0xAC, 0x03, 0xAD}},
    {"start restarts the body", {0xAC, 0x01, 0x07, 0xAC, 0x03, 0xAD}, {0xAC, 0x03, 0xAD}},
    {"noise between messages", {0x11, 0x4B, 0xAD, 0xAE, 0xAC, 0x03, 0xAD}, {0xAC, 0x03, 0xAD}},
    {"greeting inside a frame is data", {0xAC, 0x04, 0xC1, 0xAD}, {0xAC, 0x04, 0xAD}},
    {"empty body", {0xAC, 0xAD}, {}},
    {"unknown type", {0xAC, 0x07, 0xAD}, {}},
    {"type 5 from the host", {0xAC, 0x05, 0xAD}, {}},
    {"unfinished frame", {0xAC, 0x03}, {}},
    {"two frames", {0xAC, 0x03, 0xAD, 0xAC, 0x04, 0x00, 0xAD}, {0xAC, 0x03, 0xAD, 0xAC, 0x04, 0xAD}},
};

TEST(SimFirmware, AnswersEachMessage)
{
    for (const Exchange& x : Exchanges) {
        SCOPED_TRACE(x.name);
        // A new world for each row keeps an unfinished frame from running into the next one.
        Fresh_world();
        FT_HANDLE h = Open(0);
        Send(h, x.host);
        EXPECT_EQ(Received(h), x.device);
    }
}

TEST(SimFirmware, FramesSplitAcrossWritesAndReopens)
{
    for (const Exchange& x : Exchanges) {
        SCOPED_TRACE(x.name);
        Fresh_world();
        FT_HANDLE h = Open(0);
        Bytes got;
        // One byte per write means the firmware has to keep its place in the frame, even between
        // an escape byte and the byte it protects.
        for (size_t i = 0; i < x.host.size(); ++i) {
            Send(h, {x.host[i]});
            const Bytes part = Received(h);
            got.insert(got.end(), part.begin(), part.end());
            // The answer so far has been read above, which must come first because a close
            // discards unread bytes. In "two frames", 7 bytes long, the switch falls after index
            // 3, the second 0xAC, so the start of that frame has to survive the reopen.
            if (i == x.host.size() / 2) { // the line switch closes and reopens in mid-frame
                ASSERT_EQ(FT_Close(h), FT_OK);
                h = Open(0);
            }
        }
        EXPECT_EQ(got, x.device);
    }
}

TEST(SimFirmware, TransmittedFrameIsAcknowledgedThenLoopedBack)
{
    Fresh_world();
    FT_HANDLE h = Open(0);
    ravik_sim_advance(1234 * Ms_ns);
    // A type 2 message: four identifier bytes, low byte first, then the data. With the escapes
    // removed it is identifier 0xAD and one data byte 0xAC, both values that would otherwise end
    // or start a frame.
    Send(h, {0xAC, 0x02, 0xAE, 0xAD, 0x00, 0x00, 0x00, 0xAE, 0xAC, 0xAD});
    const Bytes wire = Received(h);
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes {0xAC, 0x02, 0xAD})) << "the ack comes first";
    const auto bodies = Bodies(wire);
    ASSERT_EQ(bodies.size(), 2u);
    // One type byte, nine bytes of record header and one data byte make 11.
    ASSERT_EQ(bodies[1].size(), 11u);
    // Identifier 0xAD is split into its upper eight bits, 0xAD >> 3 = 0x15, and its low three
    // bits, 5, moved to the top of the next byte as 0xA0. The final 01 is the data length.
    EXPECT_EQ(Bytes(bodies[1].begin(), bodies[1].begin() + 6), (Bytes {0x05, 0x15, 0xA0, 0x00, 0x00, 0x01}));
    const auto records = Records(bodies[1]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id_value, 0xADu);
    EXPECT_EQ(records[0].data, Bytes {0xAC});
    EXPECT_GE(records[0].timestamp, 1234u) << "device clock in ms";
    // The clock is not held in this test, so the upper limit leaves a minute for time that passes
    // besides the advance.
    EXPECT_LT(records[0].timestamp, 1234u + 60000u);
}

TEST(SimFirmware, LoopbackReadsTheIdentifierValue)
{
    struct Row {
        uint32_t id_value;
        Bytes data;
        Bytes registers; // SIDH SIDL EIDH EIDL DLC
    };
    // Bit 31 of the value marks an extended identifier and shows up as 0x08 in SIDL; bit 30 marks
    // a remote frame and shows up as 0x40 in DLC. For 0x123 the registers are 0x123 >> 3 = 0x24
    // and 3 << 5 = 0x60.
    const Row rows[] = {
        {0x00000123, {0x11, 0x22}, {0x24, 0x60, 0x00, 0x00, 0x02}},
        {0x000007FF, {}, {0xFF, 0xE0, 0x00, 0x00, 0x00}},
        {0x9FFCABCD, {1, 2, 3, 4, 5, 6, 7, 8}, {0xFF, 0xE8, 0xAB, 0xCD, 0x08}},
        {0x80000000, {0xAD}, {0x00, 0x08, 0x00, 0x00, 0x01}},
        {0x40000123, {}, {0x24, 0x60, 0x00, 0x00, 0x40}},
        {0xC0000001, {}, {0x00, 0x08, 0x00, 0x01, 0x40}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id_value);
        Fresh_world();
        FT_HANDLE h = Open(0);
        Bytes body = {0x02, uint8_t(row.id_value), uint8_t(row.id_value >> 8), uint8_t(row.id_value >> 16),
            uint8_t(row.id_value >> 24)};
        body.insert(body.end(), row.data.begin(), row.data.end());
        Bytes wire = {0xAC};
        // Escaping comes after the body is complete, so it covers identifier and data alike; the
        // outer 0xAC and 0xAD are added bare because they are the frame's limits.
        for (uint8_t b : body) {
            if (b == 0xAC || b == 0xAD || b == 0xAE) wire.push_back(0xAE);
            wire.push_back(b);
        }
        wire.push_back(0xAD);
        Send(h, wire);
        const auto bodies = Bodies(Received(h));
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], Bytes {0x02});
        ASSERT_GE(bodies[1].size(), 6u);
        EXPECT_EQ(Bytes(bodies[1].begin() + 1, bodies[1].begin() + 6), row.registers);
        // Decoding the registers must give back the value that was sent, which checks Records
        // against the table as well.
        const auto records = Records(bodies[1]);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id_value, row.id_value);
        EXPECT_EQ(records[0].data, row.data);
    }
}

TEST(SimFirmware, StateBelongsToTheDevice)
{
    Fresh_world({{"RAVIK_SIM_DEVICES", "2"}});
    FT_HANDLE a = Open(0);
    FT_HANDLE b = Open(1);
    // Device 0 is left in mid-frame while device 1 gets a whole message. With a shared buffer the
    // 0xAC for device 1 would throw away the half frame and the first answer would be missing.
    Send(a, {0xAC, 0x04});
    Send(b, {0xAC, 0x01, 0x00, 0xAD});
    Send(a, {0x00, 0xAD});
    EXPECT_EQ(Received(a), (Bytes {0xAC, 0x04, 0xAD}));
    EXPECT_EQ(Received(b), (Bytes {0xAC, 0x01, 0xAD}));
}

// The frame count is kept beside the records so that a test can tell how many records travel in
// one frame.
struct Traffic_run {
    std::vector<Can_record> records;
    size_t frames = 0;
};

// Reads everything waiting and keeps only the type 5 bodies, so a connect answer in the same bytes
// is passed over. The bytes are used up: a second call sees only what came later.
Traffic_run Collect(FT_HANDLE h)
{
    Traffic_run run;
    for (const Bytes& body : Bodies(Received(h))) {
        if (body.empty() || body[0] != 0x05) continue;
        ++run.frames;
        for (const Can_record& r : Records(body)) run.records.push_back(r);
    }
    return run;
}

// Bytes 0 to 3 of each record hold its sequence number, low byte first, and it must equal the
// record's index. The list therefore has to start with the first record sent and have no gaps. A
// failed ASSERT here ends this helper, not the test that called it.
void Expect_sequence_from_zero(const std::vector<Can_record>& records)
{
    for (size_t i = 0; i < records.size(); ++i) {
        const Can_record& r = records[i];
        ASSERT_EQ(r.data.size(), 8u);
        const uint32_t seq = uint32_t(r.data[0]) | uint32_t(r.data[1]) << 8 | uint32_t(r.data[2]) << 16 |
            uint32_t(r.data[3]) << 24;
        ASSERT_EQ(seq, i);
        EXPECT_EQ(r.id_value & 0xC0000000u, 0u) << "standard data frames";
        if (i > 0) { EXPECT_GE(r.timestamp, records[i - 1].timestamp); }
        EXPECT_NE(ravik_sim_delivery_ns(seq), 0u);
        EXPECT_NE(ravik_sim_arrival_ns(seq), 0u);
        EXPECT_LE(ravik_sim_arrival_ns(seq), ravik_sim_delivery_ns(seq))
            << "the chip holds it, never the reverse";
    }
}

TEST(SimTraffic, StartsOnceConnectedAndCarriesSequenceNumbers)
{
    // Held, so that no record is due before the connect answer is read.
    Fresh_world({{"RAVIK_SIM_TRAFFIC", "1000"}, {"RAVIK_SIM_CLOCK", "held"}});
    FT_HANDLE h = Open(0);
    ravik_sim_advance(100 * Ms_ns);
    EXPECT_EQ(Waiting(h), 0u) << "not before the connect";
    Send(h, {0xAC, 0x00, 0xAD});
    EXPECT_EQ(Received(h), (Bytes {0xAC, 0x00, 0x05, 0x01, 0xAD}));
    // 50 ms at 1000 records a second makes the 50 records asked for below.
    ravik_sim_advance(50 * Ms_ns);
    const Traffic_run run = Collect(h);
    ASSERT_GE(run.records.size(), 50u);
    ASSERT_LT(run.records.size(), 1000u);
    Expect_sequence_from_zero(run.records);
    EXPECT_EQ(ravik_sim_delivery_ns(uint32_t(run.records.size()) + 5000), 0u) << "not sent yet";
}

TEST(SimTraffic, PacksRecordsAsTheWireAllows)
{
    // 20000 records/s is more than one per frame can carry at 500000 baud.
    Fresh_world({{"RAVIK_SIM_TRAFFIC", "20000"}, {"RAVIK_SIM_BAUD", "500000"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xAC, 0x00, 0xAD});
    ravik_sim_advance(100 * Ms_ns);
    const Traffic_run run = Collect(h);
    ASSERT_GT(run.frames, 0u);
    EXPECT_GT(run.records.size(), 4 * run.frames) << "several records per frame";
    // At 10 bits a byte, 500000 baud carries 5000 bytes in 100 ms. A record is 9 header bytes and
    // 8 data bytes, so about 294 fit at most, and 200 leaves room for framing.
    EXPECT_GT(run.records.size(), 200u);
    Expect_sequence_from_zero(run.records);
}

TEST(SimTraffic, RecordsSentWhileClosedAreLost)
{
    Fresh_world({{"RAVIK_SIM_TRAFFIC", "1000"}});
    FT_HANDLE h = Open(0);
    Send(h, {0xAC, 0x00, 0xAD});
    Received(h);
    FT_Close(h);
    ravik_sim_advance(100 * Ms_ns);
    h = Open(0);
    ravik_sim_advance(20 * Ms_ns);
    const Traffic_run run = Collect(h);
    ASSERT_FALSE(run.records.empty());
    // 100 ms closed at 1000 records a second uses up about 100 numbers. Only the low byte is
    // compared, which works while the first number received is below 256.
    EXPECT_GE(run.records[0].data[0], 100) << "the receiver can count the loss";
    EXPECT_EQ(ravik_sim_delivery_ns(10), 0u);
}

// A long run's logs: the last records' times and the last bytes the host
// wrote stay in memory, a bounded amount; the log file has every byte.
TEST(SimLogs, StayBoundedOverALongRun)
{
    Fresh_world({{"RAVIK_SIM_TRAFFIC", "20000"}});
    FT_HANDLE h = Open(0);
    Bytes written {0xAC, 0x00, 0xAD}; // the connect frame, then noise the firmware ignores
    Send(h, written);
    std::vector<Can_record> records;
    size_t half_run_bytes = 0;
    constexpr int Steps = 40; // 4 s of traffic: more records than the log holds
    for (int step = 0; step < Steps; ++step) {
        Bytes noise(32 * 1024);
        // Values stay below 0xA0, so none is a frame byte or the greeting 0xC1. They follow the
        // position in the whole stream, which lets the comparison at the end notice bytes kept
        // from the wrong place.
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((written.size() + i) % 0xA0);
        Send(h, noise);
        written.insert(written.end(), noise.begin(), noise.end());
        ravik_sim_advance(100 * Ms_ns);
        for (const Can_record& r : Collect(h).records) records.push_back(r);
        // Taken after 21 of the 40 steps, when the logs should already be full; any later growth
        // shows up as a difference.
        if (step == Steps / 2) half_run_bytes = ravik_sim_log_bytes();
    }
    // These two checks make sure the run was long enough to overflow the logs. The host writes 40
    // times 32 KiB, 1.25 MiB in all, against the 256 KiB that stay in memory.
    ASSERT_GT(records.size(), 40000u);
    ASSERT_GT(written.size(), 4 * 256 * 1024u);

    EXPECT_EQ(ravik_sim_log_bytes(), half_run_bytes) << "no growth in the second half";
    EXPECT_LE(ravik_sim_log_bytes(), 1024u * 1024u);

    Bytes held(ravik_sim_host_written(0, nullptr, 0));
    ASSERT_EQ(held.size(), 256 * 1024u);
    ASSERT_EQ(ravik_sim_host_written(0, held.data(), held.size()), held.size());
    EXPECT_TRUE(std::equal(held.begin(), held.end(), written.end() - ptrdiff_t(held.size())))
        << "the last bytes, oldest first";

    // Records are numbered from 0 and collected at each step, so the last index is also the last
    // sequence number. It is above 10000 by the check on the record count, so the subtraction in
    // the loop below cannot wrap.
    const uint32_t last = uint32_t(records.size() - 1);
    EXPECT_EQ(ravik_sim_delivery_ns(0), 0u) << "the first records are forgotten";
    EXPECT_EQ(ravik_sim_arrival_ns(0), 0u);
    for (uint32_t seq = last - 10000; seq <= last; ++seq) {
        ASSERT_NE(ravik_sim_delivery_ns(seq), 0u) << seq;
        ASSERT_LE(ravik_sim_arrival_ns(seq), ravik_sim_delivery_ns(seq)) << seq;
    }

    size_t logged = 0;
    // "FT_Write 0" is 10 characters long and each byte adds a space and two digits. For "FT_Write
    // 0 AC 00 AD = 0" the equals part is found at 19, and (19 - 10) / 3 gives 3 bytes.
    for (const std::string& line : Log_lines())
        if (line.rfind("FT_Write 0 ", 0) == 0) logged += (line.find(" = ") - 10) / 3;
    EXPECT_EQ(logged, written.size()) << "the log file has every byte";
}

} // namespace
