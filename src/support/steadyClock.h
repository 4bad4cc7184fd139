#pragma once
// Monotonic milliseconds: the clock of deadlines, limits and pacing, which a
// change of the wall clock (an operator, NTP) never moves. Any thread.

#include <chrono>
#include <cstdint>

inline std::int64_t steadyMilliseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
