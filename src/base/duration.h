// Durations are signed 64-bit nanosecond counts, printed in the compact form
// ("450ms", "1.35s", "5s", "1m0s").
#pragma once

#include <chrono>
#include <string>

namespace quarlo {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string FormatDuration(Duration d);

// Milliseconds since 1970-01-01 UTC of a wall-clock time.
int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace quarlo
