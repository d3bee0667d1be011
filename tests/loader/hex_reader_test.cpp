// The HEX reader's behaviour, one row per case; every row is also decoded
// byte by byte to show that the chunking does not matter.
#include "hex_reader.h"
#include "guarded_image.h"
#include "hex_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace ravik::hex_digit;
using namespace ravik::loader;

namespace {

// One expected byte of the image. The address indexes the image array directly in the checks, so a
// row may name only addresses inside the window, 0x0000 to 0x7F3F.
struct Byte_check {
    int32_t address;
    uint8_t value;
};

// Rows are filled by position, so the member order matters. A row may leave out its tail: one that
// ends at the bytes keeps stop_line 0 and skipped -1, and neither is then compared.
struct Reader_case {
    const char* name;
    std::string text;
    int result;
    Hex_fault fault;
    std::vector<Byte_check> bytes; // other bytes of the window stay 0xFF
    int32_t stop_line = 0;         // checked when non-zero
    int32_t skipped = -1;          // checked when not -1
};

// Joins the lines and puts the line end after each one, the last included. An empty string
// therefore gives a blank line, and a case that needs an unterminated last line appends it outside
// this call.
std::string Lines(std::initializer_list<std::string> lines, const char* end = "\n")
{
    std::string s;
    for (const auto& l : lines) s += l + end;
    return s;
}

// Turns a run of data into checks at consecutive addresses: Bytes_at(0x7F3C, Four) covers 0x7F3C
// to 0x7F3F, the window's last four bytes.
std::vector<Byte_check> Bytes_at(uint32_t address, const std::vector<uint8_t>& data)
{
    std::vector<Byte_check> v;
    for (size_t i = 0; i < data.size(); ++i) v.push_back({static_cast<int32_t>(address + i), data[i]});
    return v;
}

// A data record with these four bytes has 19 characters: colon, 2 for the count, 4 for the
// address, 2 for the type, 8 for the data and 2 for the checksum. The character positions used in
// Cases rest on that length.
const std::vector<uint8_t> Four = {0x11, 0x22, 0x33, 0x44};

std::vector<Reader_case> Cases()
{
    // A colon and 767 zeros make exactly 768 characters. That length must get past the length
    // check and fail later on its checksum; one more character must fail as too long.
    std::string long_line(768, '0');
    long_line[0] = ':';
    std::string record_with_colon = Hex_data(0x0010, Four);
    // Position 11 is the high digit of the second data byte, 0x22. The colon there is expected to
    // spoil the sum and not to count as a bad character.
    record_with_colon[11] = ':';
    // The extra digit leaves half a byte at the end, 20 characters in place of 19.
    std::string even_line = Hex_data(0x0010, Four) + "0";
    // The added digit makes up for the removed colon, so the line keeps its 19 characters and
    // differs from a record in more than length alone: it has no colon to start with.
    std::string no_colon = Hex_data(0x0010, Four).substr(1) + "0";
    return {
        {"only_end_of_file", Lines({Eof_record}), Hex_ok, Hex_fault::none, {}, 1},
        // A file without an end-of-file record is what a cut or a partial copy leaves.
        {"empty_file", "", Hex_invalid, Hex_fault::no_end_record, {}, 1},
        {"only_blank_lines", "\n\r\n\n\n", Hex_invalid, Hex_fault::no_end_record, {}, 5},
        {"only_nul_bytes", std::string(64, '\0'), Hex_invalid, Hex_fault::no_end_record, {}},
        {"record_ending_on_end_address", Lines({Hex_data(0x7F3C, Four), Eof_record}), Hex_ok, Hex_fault::none,
            Bytes_at(0x7F3C, Four), 0, 0},
        {"record_one_byte_past_end_skipped_whole", Lines({Hex_data(0x7F3C, Bytes_from(1, 5)), Eof_record}),
            Hex_ok, Hex_fault::none, {}, 0, 1},
        {"records_above_base_0x0030_skipped",
            Lines({":020000040030CA", Hex_data(0x0000, Four), Hex_data(0x0100, Four), Eof_record}), Hex_ok,
            Hex_fault::none, {}, 0, 2},
        {"base_back_to_0_stores_again",
            Lines(
                {":020000040030CA", Hex_data(0, Four), ":020000040000FA", Hex_data(0x20, Four), Eof_record}),
            Hex_ok, Hex_fault::none, Bytes_at(0x20, Four), 0, 1},
        {"bad_checksum_even_where_skipped",
            Lines({":020000040030CA", Hex_data(0, Four).substr(0, 17) + "00", Eof_record}), Hex_invalid,
            Hex_fault::bad_checksum, {}, 2},
        {"short_junk_line_ignored", Lines({"abc", Hex_data(0, Four), Eof_record}), Hex_ok, Hex_fault::none,
            Bytes_at(0, Four)},
        {"junk_of_11_characters_rejected", Lines({"abcabcabcab", Eof_record}), Hex_invalid,
            Hex_fault::no_colon, {}, 1},
        {"crlf_endings", Lines({Hex_data(0, Four), "", Eof_record}, "\r\n"), Hex_ok, Hex_fault::none,
            Bytes_at(0, Four)},
        {"cr_endings", Lines({Hex_data(0, Four), "", Eof_record}, "\r"), Hex_ok, Hex_fault::none,
            Bytes_at(0, Four)},
        {"unterminated_last_record_ignored", Hex_data(0, Four), Hex_invalid, Hex_fault::no_end_record, {}},
        {"unterminated_end_of_file", Lines({Hex_data(0, Four)}) + Eof_record, Hex_ok, Hex_fault::none,
            Bytes_at(0, Four), 2},
        {"cut_inside_the_end_of_file_record", Lines({Hex_data(0, Four)}) + Eof_record.substr(0, 10),
            Hex_invalid, Hex_fault::no_end_record, Bytes_at(0, Four), 2},
        {"cut_inside_a_record", Lines({Hex_data(0, Four)}) + Hex_data(0x100, Four).substr(0, 12), Hex_invalid,
            Hex_fault::no_end_record, Bytes_at(0, Four), 2},
        {"unterminated_bad_end_of_file_is_no_end", Lines({Hex_data(0, Four)}) + ":00000001FE", Hex_invalid,
            Hex_fault::no_end_record, Bytes_at(0, Four)},
        {"no_end_of_file_record", Lines({Hex_data(0, Four), Hex_data(0x100, Four)}), Hex_invalid,
            Hex_fault::no_end_record,
            [] {
                // Both records are complete, so both must be in the image although the file is
                // refused. Bytes_at describes one run only, hence the joining of two.
                auto v = Bytes_at(0, Four);
                auto w = Bytes_at(0x100, Four);
                v.insert(v.end(), w.begin(), w.end());
                return v;
            }()},
        {"nothing_after_end_of_file_is_read", Lines({Eof_record, Hex_data(0, Four), "garbage!"}), Hex_ok,
            Hex_fault::none, {}, 1},
        {"type_2_rejected", Lines({Hex_record(0, 2, {0x10, 0x00}), Eof_record}), Hex_invalid,
            Hex_fault::bad_type, {}, 1},
        {"type_3_rejected", Lines({Hex_record(0, 3, Four), Eof_record}), Hex_invalid, Hex_fault::bad_type,
            {}},
        {"type_5_rejected", Lines({Hex_record(0, 5, Four), Eof_record}), Hex_invalid, Hex_fault::bad_type,
            {}},
        {"byte_0x80_ends_a_line", Hex_data(0, Four) + "\x80" + Eof_record + "\n", Hex_ok, Hex_fault::none,
            Bytes_at(0, Four)},
        {"tab_ends_a_line", Hex_data(0, Four) + "\t" + Eof_record + "\n", Hex_ok, Hex_fault::none,
            Bytes_at(0, Four)},
        {"colon_anywhere_in_short_line", Lines({"::::", Eof_record}), Hex_ok, Hex_fault::none, {}},
        {"colon_inside_a_field_fails_checksum", Lines({record_with_colon, Eof_record}), Hex_invalid,
            Hex_fault::bad_checksum, {}, 1},
        {"bad_character", Lines({Hex_data(0, Four), ":0400G000", Eof_record}), Hex_invalid,
            Hex_fault::bad_character, Bytes_at(0, Four), 2},
        {"space_is_a_bad_character", Lines({Hex_data(0, Four) + " "}), Hex_invalid, Hex_fault::bad_character,
            {}},
        {"line_of_768_is_read", Lines({long_line}), Hex_invalid, Hex_fault::bad_checksum, {}},
        {"line_of_769_too_long", Lines({long_line + "0"}), Hex_invalid, Hex_fault::line_too_long, {}},
        {"even_length_line", Lines({even_line}), Hex_invalid, Hex_fault::bad_checksum, {}},
        {"no_colon_at_start", Lines({no_colon}), Hex_invalid, Hex_fault::no_colon, {}},
        {"count_disagrees_with_length", Lines({":050000001122334451", Eof_record}), Hex_invalid,
            Hex_fault::bad_length, {}},
        {"base_record_with_count_0", Lines({":00000004FC", Eof_record}), Hex_invalid,
            Hex_fault::empty_base_record, {}},
        {"base_record_with_count_1", Lines({":0100000400FB", Hex_data(0, Four), Eof_record}), Hex_ok,
            Hex_fault::none, {}, 0, 1},
        {"data_record_with_count_0", Lines({":00001000F0", Eof_record}), Hex_ok, Hex_fault::none, {}},
        {"later_record_overwrites", Lines({Hex_data(0, Four), Hex_data(2, {0xAA, 0xBB, 0xCC}), Eof_record}),
            Hex_ok, Hex_fault::none, {{0, 0x11}, {1, 0x22}, {2, 0xAA}, {3, 0xBB}, {4, 0xCC}}},
        {"lower_case_digits", Lines({":0400000011aabbccba", ":00000001ff"}), Hex_ok, Hex_fault::none,
            {{0, 0x11}, {1, 0xAA}, {2, 0xBB}, {3, 0xCC}}},
        {"fault_line_counts_crlf_as_one", Lines({Hex_data(0, Four), "", Hex_record(0, 2, {0, 0})}, "\r\n"),
            Hex_invalid, Hex_fault::bad_type, Bytes_at(0, Four), 3},
    };
}

// Builds the whole expected image from a fresh one and compares it in full, so a stray write
// inside the window is caught as well as a missing byte. The guard must still hold the 0xAA that
// the caller filled in; the first changed guard byte is reported and ends the check.
void Expect_image(const Reader_case& c, const Guarded_image& image)
{
    Flash_image expected;
    for (const auto& b : c.bytes) expected.bytes[b.address] = b.value;
    EXPECT_TRUE(expected == image.image) << c.name;
    for (size_t a = 0; a < sizeof image.guard; ++a)
        if (image.guard[a] != 0xAA)
            return ADD_FAILURE() << c.name << ": wrote beyond the window at " << Image_window + a;
}

TEST(LoaderHexReader, Cases)
{
    // The two images are shared by the rows, so each row has to refill them before it decodes.
    static Guarded_image image;
    static Guarded_image bytewise;
    for (const auto& c : Cases()) {
        // 0xAA differs from the 0xFF expected in untouched bytes, so a decoder that did not preset
        // the window itself would fail even on a file without data.
        image.Fill(0xAA);
        bytewise.Fill(0xAA);
        Hex_contents contents;
        const auto* data = reinterpret_cast<const uint8_t*>(c.text.data());
        // The length is passed explicitly, which lets the row of 64 zero bytes reach the decoder
        // in full.
        const Hex_result result = Hex_decode(image.image, data, c.text.size(), &contents);
        EXPECT_EQ(c.result, result.code) << c.name;
        EXPECT_EQ(c.fault, result.fault) << c.name;
        if (c.stop_line) { EXPECT_EQ(c.stop_line, result.line) << c.name; }
        if (c.skipped >= 0) { EXPECT_EQ(c.skipped, contents.records_skipped) << c.name; }
        Expect_image(c, image);

        Hex_decoder bytes(bytewise.image);
        // Feeding goes on after an end-of-file record or a fault, so Feed has to ignore what
        // follows and keep the first outcome.
        for (size_t i = 0; i < c.text.size(); ++i) bytes.Feed(data + i, 1);
        // An end-of-file record without a line end can be settled only here, since no later byte
        // arrives to close the line.
        const Hex_result bytewise_result = bytes.Finish();
        EXPECT_EQ(result.code, bytewise_result.code) << c.name;
        EXPECT_EQ(result.line, bytewise_result.line) << c.name;
        EXPECT_TRUE(image.image == bytewise.image) << c.name;
    }
}

TEST(LoaderHexReader, DigitsAndValues)
{
    // A character that is no digit counts as -1 and is not reported: "F:" gives 15 * 16 - 1 = 239,
    // "::" gives -16 - 1 = -17, and ":F" gives -16 + 15 = -1.
    const std::pair<const char*, int32_t> values[] = {
        {"0", 0},
        {"f", 15},
        {"F", 15},
        {"1234", 0x1234},
        {"ab", 0xAB},
        {":F", -1},
        {"F:", 0xF0 - 1},
        {"::", -17},
        {"7F3F", 0x7F3F},
    };
    for (const auto& [text, value] : values)
        EXPECT_EQ(value, Hex_value(text, static_cast<int>(std::strlen(text)))) << text;
    // The rejected characters include the direct neighbours of the digit ranges: '/' and ':'
    // around 0 to 9, '@' before 'A' and 'g' after 'f'.
    const std::pair<char, int> digits[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {':', -1}, {'/', -1}, {'@', -1}, {'\0', -1}};
    for (const auto& [c, d] : digits) EXPECT_EQ(d, Hex_digit(c)) << c;
}

// The name follows the seed with no separator: with TMPDIR unset and seed 7, "big.hex" becomes
// /tmp/ravik-reader-7big.hex. The caller removes the file.
std::string Temp_path(const char* name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/ravik-reader-" +
        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + name;
}

// Anything but a regular file is refused at once: nothing waits for a FIFO's
// writer or reads a device's endless bytes.
TEST(LoaderHexReader, RefusesAllButRegularFiles)
{
    // The refused text is compared by content, not by pointer.
    struct Row {
        const char* name;
        std::string path;
        const char* refused;
    };
#if defined(_WIN32)
    const Row rows[] = {{"null_device", "NUL", "a character device"}};
    const std::string fifo;
#else
    // The process id keeps the directories of test programs running at the same time apart.
    const std::string dir = testing::TempDir() + "ravik-reader-" + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string fifo = dir + "/firmware.hex";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const Row rows[] = {
        {"fifo_without_writer", fifo, "a FIFO"},
        {"endless_device", "/dev/zero", "a character device"},
        {"empty_device", "/dev/null", "a character device"},
        {"directory", dir, "a directory"},
    };
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Flash_image image;
        // With 0xAA in place, even a preset to 0xFF before the refusal would show as a change.
        image.bytes.fill(0xAA);
        const Flash_image untouched = image;
        std::atomic<bool> returned {false};
#if !defined(_WIN32)
        // A reader stuck in the open is let go by a writer after a while, so
        // that it fails the test instead of hanging it.
        std::thread rescuer([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!returned) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // For the other rows, and for the FIFO during its first five seconds, the thread
                // only polls the flag.
                if (row.path != fifo || std::chrono::steady_clock::now() < give_up) continue;
                // With O_NONBLOCK this open fails at once when no reader is there, so the rescuer
                // cannot get stuck itself. If a reader is waiting, the open succeeds and releases
                // it, and closing straight away leaves it an end of file.
                const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) close(writer);
            }
        });
#endif
        const Hex_result result = Read_hex_file(image, row.path.c_str());
        // Has to come before the join, because the rescuer loops until it sees the flag. No ASSERT
        // may stand between the thread's start and its join either: an early return would destroy
        // a joinable thread and end the program.
        returned = true;
#if !defined(_WIN32)
        rescuer.join();
#endif
        EXPECT_EQ(Hex_cannot_open, result.code);
        // The result code is the same as for a failed open; this text tells a refused kind of file
        // from an open error.
        EXPECT_STREQ(row.refused, result.refused);
        EXPECT_TRUE(image == untouched);
    }
#if !defined(_WIN32)
    // The FIFO goes first, since rmdir removes only an empty directory.
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
#endif
}

// Runaway input ends at Largest_hex_file: a larger file is refused whole, as
// a bad file; up to the bound it reads as before. The files are sparse.
TEST(LoaderHexReader, SizeBound)
{
    struct Row {
        const char* name;
        std::string start; // then zero bytes (line ends) up to the size
        int64_t size;
        int result;
        Hex_fault fault;
        std::vector<Byte_check> bytes;
    };
    const std::string data = Hex_data(0x0100, Four) + "\n";
    // The first row would read as Hex_ok if its start were decoded, so the size alone must refuse
    // it. The second holds a valid record and expects no stored byte. The last two have the same
    // size and differ only in whether an end-of-file record stops the reading before the zeros run
    // out.
    const Row rows[] = {
        {"one_byte_over", Eof_record + "\n", Largest_hex_file + 1, Hex_invalid, Hex_fault::too_large, {}},
        {"far_over", data, int64_t {1} << 30, Hex_invalid, Hex_fault::too_large, {}},
        {"at_the_bound_ending_early", data + Eof_record + "\n", Largest_hex_file, Hex_ok, Hex_fault::none,
            Bytes_at(0x0100, Four)},
        {"at_the_bound_read_to_the_end", data, Largest_hex_file, Hex_invalid, Hex_fault::no_end_record,
            Bytes_at(0x0100, Four)},
    };
    const std::string path = Temp_path("large.hex");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Truncating drops the previous row's contents, and the temporary stream closes the
            // file at the end of the statement, before the resize.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << row.start;
        }
        std::error_code error;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(row.size), error);
        if (error) {
            // GTEST_SKIP returns from the test, so the file must be removed before it.
            std::remove(path.c_str());
            GTEST_SKIP() << "no sparse file of " << row.size << " bytes here: " << error.message();
        }
        Flash_image image;
        image.bytes.fill(0xAA);
        const Hex_result result = Read_hex_file(image, path.c_str());
        EXPECT_EQ(row.result, result.code);
        EXPECT_EQ(row.fault, result.fault);
        Flash_image expected;
        for (const auto& b : row.bytes) expected.bytes[b.address] = b.value;
        EXPECT_TRUE(expected == image) << "pre-filled, and only the records before the bound stored";
    }
    std::remove(path.c_str());
}

// A file written while it is read (a copy still going on, an editor saving)
// is refused, even when what was read looks whole. The change is made from
// inside the read: at the first record the reader leaves out.
TEST(LoaderHexReader, RefusesAFileThatChangesWhileItIsRead)
{
    namespace fs = std::filesystem;
    // Each change says whether the platform let it be made.
    struct Row {
        const char* name;
        // Left empty when the row makes no change.
        std::function<bool(const std::string& path)> change;
    };
    const Row rows[] = {
        {"left_alone", {}},
        {"grows",
            [](const std::string& path) {
                // The added line end comes after the end-of-file record and alters no record. The
                // flush makes sure the byte has reached the file before the change is reported as
                // made.
                std::ofstream out(path, std::ios::binary | std::ios::app);
                return out && (out << "\n") && out.flush();
            }},
        {"is_cut",
            [](const std::string& path) {
                std::error_code error;
                // Only the last line end goes, and an end-of-file record counts without one, so
                // the records alone give no reason to refuse the file.
                fs::resize_file(path, fs::file_size(path) - 1, error);
                return !error;
            }},
        {"gets_a_new_time",
            [](const std::string& path) {
                std::error_code error;
                // Size and contents stay the same here. Two whole seconds also show on a file
                // system with coarse time stamps.
                fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2), error);
                return !error;
            }},
    };
    const std::string path = Temp_path("changing.hex");
    // Base 0x0030 puts the first data record at 0x300000, outside the window, which triggers the
    // callback in mid-file. The base then returns to 0 and a record that is stored follows.
    const std::string text =
        Lines({":020000040030CA", Hex_data(0, Four), ":020000040000FA", Hex_data(0x10, Four), Eof_record});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Writing the file afresh undoes the previous row's change.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        bool changed = false;
        Hex_contents contents;
        contents.on_skipped = [&](uint32_t, int32_t) {
            // An empty function must not be called, hence the first test; the second stops further
            // changes once one has succeeded.
            if (row.change && !changed) changed = row.change(path);
        };
        Flash_image image;
        const Hex_result result = Read_hex_file(image, path.c_str(), &contents);
#if !defined(_WIN32)
        EXPECT_EQ(changed, row.change != nullptr) << "the change was made";
#endif
        if (!changed) {
            // Windows keeps other writers out while the file is open.
            EXPECT_EQ(Hex_ok, result.code);
            continue;
        }
        EXPECT_EQ(Hex_invalid, result.code);
        EXPECT_EQ(Hex_fault::changed, result.fault);
    }
    std::remove(path.c_str());
}

TEST(LoaderHexReader, FileAccess)
{
    Flash_image image;
    image.bytes.fill(0xAA);
    const Flash_image untouched = image;
    const Hex_result missing = Read_hex_file(image, "/nonexistent/file.hex");
    EXPECT_EQ(Hex_cannot_open, missing.code);
    // A failed open carries the system's error number and leaves refused null, unlike a path
    // refused for its kind.
    EXPECT_EQ(ENOENT, missing.error);
    EXPECT_EQ(nullptr, missing.refused);
    EXPECT_EQ(Hex_cannot_open, Read_hex_file(image, "/").code);
    EXPECT_EQ(Hex_cannot_open, Read_hex_file(image, nullptr).code);
    EXPECT_TRUE(image == untouched) << "touched on a failed open";

    // Larger than the reader's chunks, with the interesting record at the end.
    const std::string path = Temp_path("big.hex");
    std::string text;
    // Each line has 43 characters and its two line-end characters, so 2000 of them make 90,000
    // bytes. They share one address, and the last one written must win.
    for (int i = 0; i < 2000; ++i) text += Hex_data(0x1000, Bytes_from(static_cast<uint8_t>(i), 16)) + "\r\n";
    text += Hex_data(0x7F3C, Four) + "\r\n" + Eof_record + "\r\n";
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(Hex_ok, Read_hex_file(image, path.c_str()).code);
    // 1999 modulo 256 is 207, the first data byte of the last record at 0x1000.
    EXPECT_EQ(static_cast<uint8_t>(1999), image.bytes[0x1000]);
    EXPECT_EQ(0x44, image.bytes[0x7F3F]);
    std::ofstream(path, std::ios::binary) << text << Hex_record(0, 3, Four) << "\n";
    EXPECT_EQ(Hex_ok, Read_hex_file(image, path.c_str()).code) << "stops at the end-of-file record";
    // The same type 3 record with no end-of-file record before it is a fault, which shows that the
    // previous read passed only because it had stopped earlier.
    std::ofstream(path, std::ios::binary) << Hex_record(0, 3, Four) << "\n";
    const Hex_result bad = Read_hex_file(image, path.c_str());
    EXPECT_EQ(Hex_invalid, bad.code);
    EXPECT_EQ(Hex_fault::bad_type, bad.fault);
    EXPECT_EQ(1, bad.line);
    std::remove(path.c_str());

    const std::string sample = std::string(RAVIK_TEST_SOURCE_DIR) + "/samples/ravik-demo.hex";
    Hex_contents d;
    const Hex_result read = Read_hex_file(image, sample.c_str(), &d);
    // The checks below describe a complete read, so a failure ends the test here.
    ASSERT_EQ(Hex_ok, read.code);
    EXPECT_EQ(34, read.line) << "its end-of-file record";
    EXPECT_EQ(2, d.records_skipped) << "configuration words and EEPROM data";
    EXPECT_EQ(0xEF, image.bytes[1]) << "its reset vector is a GOTO";
}

} // namespace
