// An independent oracle: generated HEX files read by the reader and by
// srec_cat (Debian's srecord) give the same image.
#include "hex_reader.h"
#include "hex_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ravik::loader;

namespace {

constexpr const char* Srec_cat = "/usr/bin/srec_cat";

// Non-overlapping records spread over 0x00000-0x1FFFF, none straddling the
// window's end (srec_cat crops such a record; the reader leaves it out whole).
std::string Generated_file(unsigned seed, const char* line_end)
{
    std::mt19937 random(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
    };
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
    uint32_t address = pick(0, 64);
    while (address < 0x20000) {
        uint32_t count = pick(1, 32);
        if (address < 0x7F40 && address + count > 0x7F40) address = 0x7F40;
        if ((address & 0xFFFF) + count > 0x10000) address = (address | 0xFFFF) + 1;
        std::vector<uint8_t> data(count);
        for (auto& b : data) b = static_cast<uint8_t>(pick(0, 255));
        records.emplace_back(address, data);
        address += count + (pick(0, 3) == 0 ? pick(0, 2000) : pick(0, 16));
    }
    std::shuffle(records.begin(), records.end(), random);
    std::string text;
    uint32_t base = ~0u;
    for (const auto& [a, data] : records) {
        if ((a >> 16) != base) {
            base = a >> 16;
            text +=
                Hex_record(0, 4, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)}) + line_end;
        }
        text += Hex_data(a & 0xFFFF, data) + line_end;
    }
    return text + Eof_record + line_end;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both cases need srec_cat, a Linux host program.
class LoaderHexOracle : public testing::Test {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        GTEST_SKIP() << "srec_cat is a Linux host program";
#endif
        if (!std::ifstream(Srec_cat)) GTEST_SKIP() << "srecord is not installed";
    }
};

TEST_F(LoaderHexOracle, SameImageAsSrecCat)
{
    const std::string dir = testing::TempDir();
    Flash_image image;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const char* end = seed % 2 ? "\n" : "\r\n";
        const std::string hex = dir + "ravik-oracle-" + std::to_string(seed) + ".hex";
        const std::string bin = dir + "ravik-oracle-" + std::to_string(seed) + ".bin";
        std::string text = Generated_file(seed, end);
        // Every third file's end-of-file record has no line terminator: it still counts.
        if (seed % 3 == 0) text.resize(text.size() - std::strlen(end));
        std::ofstream(hex, std::ios::binary) << text;
        const std::string command = std::string(Srec_cat) + " " + hex +
            " -Intel -crop 0 0x7F40 -fill 0xFF 0 0x7F40 -o " + bin + " -Binary 2>/dev/null";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        const std::string expected = Slurp(bin);
        ASSERT_EQ(static_cast<size_t>(Image_window), expected.size());
        ASSERT_EQ(Hex_ok, Read_hex_file(image, hex.c_str()).code) << hex;
        EXPECT_EQ(0, std::memcmp(expected.data(), image.data(), Image_window)) << "seed " << seed;
        std::remove(hex.c_str());
        std::remove(bin.c_str());
    }
}

// Generated files cut before their end-of-file record, at a line's end or
// inside a line: srec_cat warns of the missing record or fails, and the
// reader refuses the file as incomplete.
TEST_F(LoaderHexOracle, CutFilesAreIncompleteForBoth)
{
    const std::string dir = testing::TempDir();
    Flash_image image;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const std::string whole = Generated_file(seed, "\n");
        std::mt19937 random(seed);
        const size_t end_record = whole.size() - Eof_record.size() - 1;
        size_t cut = std::uniform_int_distribution<size_t>(whole.size() / 4, end_record - 1)(random);
        if (seed % 2) cut = whole.rfind('\n', cut) + 1; // at a line's end
        const std::string base = dir + "ravik-oracle-cut-" + std::to_string(seed);
        const std::string hex = base + ".hex", bin = base + ".bin", said = base + ".txt";
        std::ofstream(hex, std::ios::binary) << whole.substr(0, cut);
        const std::string command =
            std::string(Srec_cat) + " " + hex + " -Intel -o " + bin + " -Binary 2>" + said;
        const int status = std::system(command.c_str());
        // srec_cat wraps its warnings to its terminal width: words, not lines.
        std::string words;
        std::istringstream warning(Slurp(said));
        for (std::string word; warning >> word;) words += word + " ";
        EXPECT_TRUE(status != 0 || words.find("no end-of-file record") != std::string::npos) << words;
        const Hex_result read = Read_hex_file(image, hex.c_str());
        EXPECT_EQ(Hex_invalid, read.code);
        EXPECT_EQ(Hex_fault::no_end_record, read.fault);
        for (const std::string& path : {hex, bin, said}) std::remove(path.c_str());
    }
}

} // namespace
