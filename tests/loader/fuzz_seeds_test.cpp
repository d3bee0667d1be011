// The fuzz target's checks over its seed corpus and a few hostile inputs, in
// every build (the fuzzer itself needs clang; see fuzz/CMakeLists.txt).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(LoaderHexFuzzSeeds, HoldTheFuzzChecks)
{
    int seeds = 0;
    for (const auto& entry :
        std::filesystem::directory_iterator(RAVIK_TEST_SOURCE_DIR "/tests/loader/fuzz/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes {
            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(bytes.data(), bytes.size())) << entry.path();
        ++seeds;
    }
    EXPECT_GT(seeds, 0);
    const std::string hostile[] = {
        std::string(5000, ':'),
        ":FF" + std::string(765, 'F') + "\n",
        ":00000004FC\n:0C",
        ":02FFFF04FFFFFE\n:10FFF000" + std::string(34, 'A') + "\n",
        std::string("\0\0\xff\x80\n", 5),
    };
    for (const auto& h : hostile)
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
}
