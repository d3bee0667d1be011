// The shared run-time loader of RAVDLL, on the built library and on
// libraries that are not RAVDLL.
#include "queue_drain.h"
#include "ravdll_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace ravik::ravdll_client;

namespace {

std::string Build_dir()
{
    const char* d = std::getenv("RAVIK_BUILD_DIR");
    return d ? d : ".";
}

struct Load_row {
    const char* name;
    std::string path;
    bool loads;
    const char* problem; // what the message must hold
};

std::vector<Load_row> Load_rows()
{
    return {
        {"BuiltLibrary", Build_dir() + "/lib/" + Ravdll_library_name, true, ""},
        {"NoSuchFile", "/nonexistent/" + std::string(Ravdll_library_name), false,
            "cannot load /nonexistent/"},
        // A loadable library without the exports: the simulated driver.
        {"NotRavdll", Build_dir() + "/sim/libftd2xx.so", false, "lacks the export Construct_Commdev"},
    };
}

TEST(Load_ravdll, Rows)
{
    for (const Load_row& row : Load_rows()) {
        SCOPED_TRACE(row.name);
        Ravdll_exports e {};
        std::string problem;
        ASSERT_EQ(Load_ravdll(row.path.c_str(), e, problem), row.loads) << problem;
        EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
        if (!row.loads) {
            EXPECT_EQ(e.Construct_Commdev, nullptr) << "left untouched on failure";
            continue;
        }
        EXPECT_TRUE(problem.empty());
        // Every slot is filled; the resolved exports work.
        const void* const* slots = reinterpret_cast<const void* const*>(&e);
        for (size_t i = 0; i < sizeof e / sizeof(void*); ++i) EXPECT_NE(slots[i], nullptr) << i;
        EXPECT_EQ(e.Get_number_connected_device(), 0) << "nothing constructed yet";
        const char* name = "unset";
        e.Get_name_device(&name, 0);
        EXPECT_EQ(name, nullptr);
        // The calls on link handles are resolved too.
        EXPECT_EQ(e.Ravdll_close_link(12345), RAVDLL_STATUS_BAD_HANDLE);
        EXPECT_STREQ(e.Ravdll_status_text(RAVDLL_STATUS_BAD_HANDLE), "not the handle of an open link");
    }
}

TEST(Ravdll_code_text, EveryCodeHasItsOwnText)
{
    const int32_t codes[] = {RAVDLL_CONNECTED, RAVDLL_NOT_CONSTRUCTED, RAVDLL_NO_DRIVER, RAVDLL_NO_DEVICE,
        RAVDLL_OPEN_FAILED, RAVDLL_NO_ANSWER, RAVDLL_QUEUE_FULL, RAVDLL_TOO_LONG, RAVDLL_ALREADY_RUNNING,
        RAVDLL_WRONG_FIRMWARE};
    std::set<std::string> texts;
    for (int32_t c : codes) {
        EXPECT_STRNE(Ravdll_code_text(c), Ravdll_code_text(8)) << c;
        texts.insert(Ravdll_code_text(c));
    }
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_STREQ(Ravdll_code_text(8), "unknown code");
    EXPECT_STREQ(Ravdll_code_text(-1), "unknown code");
    EXPECT_STREQ(Ravdll_code_text(RAVDLL_NO_ANSWER), "the interface stopped answering; the link is stopped");
}

// The frames still queued, on a clock the test moves: one frame per accept
// up to the queue's capacity, draining at the time per frame (a guess of
// 20 ms, learnt while the queue is full), and the wait for them with its
// margin and its limit.
TEST(Queue_drain, FramesStillQueued)
{
    using namespace std::chrono_literals;
    using Clock = Queue_drain::Clock;
    struct Row {
        const char* name;
        int accepted;                       // frames taken 1 ms apart
        bool then_full;                     // then a refusal and one more taken 30 ms later
        Clock::duration later;              // looked at this long after the last accept
        double left;                        // frames that may still wait then
        std::chrono::duration<double> wait; // Wait_time then
    } rows[] = {
        {"nothing handed over", 0, false, 0ms, 0, 0ms},
        {"one frame at the guessed 20 ms", 1, false, 0ms, 1, 1.5 * 20ms + 50ms},
        {"more than the queue holds", 200, false, 0ms, 73, Queue_drain::Longest_wait},
        {"learnt while full: 22.5 ms a frame", 1, true, 900ms, 33, 1.5 * 33 * 22.5ms + 50ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Queue_drain drain;
        Clock::time_point now {};
        for (int i = 0; i < row.accepted; ++i) drain.Accepted(now += 1ms);
        if (row.then_full) {
            drain.Refused();
            drain.Accepted(now += 30ms);
        }
        now += row.later;
        EXPECT_NEAR(drain.Frames_left(now), row.left, 1e-6);
        EXPECT_NEAR(std::chrono::duration<double>(drain.Wait_time(now)).count(), row.wait.count(), 1e-6);
    }
}

} // namespace
