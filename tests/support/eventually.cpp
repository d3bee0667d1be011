/*
 * Polls a condition against a deadline on the steady clock, which a change of the system time
 * cannot move.
 */
#include "eventually.h"

#include <thread>

namespace test_support {

bool Eventually(
    const std::function<bool()>& pred, std::chrono::milliseconds limit, const std::function<void()>& pause)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // Checked only after a failed look, so the condition is tested at least once even with a
        // zero limit.
        if (std::chrono::steady_clock::now() > until) return false;
        if (pause)
            pause();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test_support
