// Waiting in tests for something another thread or process brings about,
// without timing assertions: the limit only ends a wait that failed.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

inline constexpr std::chrono::milliseconds Eventually_limit = std::chrono::seconds(20);

// Looks at `pred` until it holds or `limit` (real time) has passed; true when
// it held. Between looks `pause` runs: by default a 1 ms sleep; a test with an
// event loop passes one that runs the loop's events.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = Eventually_limit,
    const std::function<void()>& pause = {});

} // namespace test_support
