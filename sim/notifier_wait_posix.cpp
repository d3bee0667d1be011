/*
 * Passes the wait to the condition variable, which frees the lock while asleep.
 */
#include "notifier_wait.h"

namespace ravik::sim {

void Notifier_wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
    std::chrono::steady_clock::time_point until)
{
    changed.wait_until(lock, until);
}

} // namespace ravik::sim
