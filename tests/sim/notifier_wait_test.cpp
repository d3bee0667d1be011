// The notifier's wait: a change ends a long wait early, a short one lasts
// until its time (on Windows it is slept, not waited on the timer's steps),
// and a time already past returns at once with the lock held.
#include "notifier_wait.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace ravik::sim;

namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wait that ends on a change, however loaded the machine.
constexpr auto Never_reached = 20s;

struct World {
    std::mutex lock;
    std::condition_variable changed;
    bool change = false;
};

} // namespace

TEST(NotifierWait, AChangeEndsALongWait)
{
    World w;
    std::thread changer([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard guard(w.lock);
        w.change = true;
        w.changed.notify_all();
    });
    const auto start = Clock::now();
    std::unique_lock lock(w.lock);
    while (!w.change && Clock::now() - start < Never_reached)
        Notifier_wait(w.changed, lock, start + Never_reached);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(w.change);
    lock.unlock();
    EXPECT_LT(Clock::now() - start, Never_reached / 2);
    changer.join();
}

TEST(NotifierWait, ShortWaitsReachTheirTime)
{
    World w;
    std::unique_lock lock(w.lock);
    for (const auto span : {0us, 300us, 1500us, 5000us}) {
        SCOPED_TRACE(span.count());
        const auto until = Clock::now() + span;
        // Early returns are allowed; the caller looks again, as the notifier does.
        while (Clock::now() < until) Notifier_wait(w.changed, lock, until);
        EXPECT_TRUE(lock.owns_lock());
    }
    const auto past = Clock::now() - 1s;
    Notifier_wait(w.changed, lock, past);
    EXPECT_TRUE(lock.owns_lock());
}
