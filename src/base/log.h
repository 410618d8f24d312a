// The process logger. Each line starts with the local time as
// "2024/05/01 14:03:09 ". Never log a secret.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarlo {

void Log(std::string_view line);

// Redirects whole formatted lines (tests); an empty sink restores stderr.
void SetLogSink(std::function<void(std::string_view)> sink);

// "2024/05/01 14:03:09 " for the current local time.
std::string LogTimestamp();

}  // namespace quarlo
