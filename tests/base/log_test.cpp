/*
 * Checks that each log line gets a local date and time prefix and a trailing newline, as seen
 * through a temporary sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quarlo {
namespace {

TEST(Log, LinesStartWithLocalTime) {
  std::string got;
  SetLogSink([&](std::string_view line) { got += line; });
  Log("[singbox] started");
  SetLogSink(nullptr);
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[singbox\] started\n)")))
      << got;
}

}  // namespace
}  // namespace quarlo
