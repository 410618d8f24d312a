/*
 * Runs single parameter lines through ParseParams: only the exact form "mark N", with N a plain
 * decimal from 1 to 4294967295 without leading zeros, signs or surrounding bytes, parses, and each
 * refusal's text must contain the listed fragment.
 */
#include "guard/policy.h"

#include <gtest/gtest.h>

namespace quarlo::guard {
namespace {

TEST(GuardParams, OnlyAPlainDecimalMarkIsAccepted) {
  struct Case {
    std::string line;
    uint32_t mark;      // 0: refused
    std::string error;  // part of the refusal
  } cases[] = {
      {"mark 1", 1, ""},
      {"mark 20820", 20820, ""},
      {"mark 4294967295", 4294967295u, ""},
      {"mark 0", 0, "between 1 and 4294967295"},
      {"mark 4294967296", 0, "between 1 and 4294967295"},
      {"mark 99999999999999999999999", 0, "between 1 and 4294967295"},
      {"mark 007", 0, "leading zeros"},
      {"mark 0x5154", 0, "decimal"},
      {"mark -1", 0, "decimal"},
      {"mark +1", 0, "decimal"},
      {"mark 1 ", 0, "decimal"},
      {"mark  1", 0, "decimal"},
      {"mark 1\r", 0, "decimal"},
      {std::string("mark 1\0", 7), 0, "decimal"},
      {"mark ", 0, "decimal"},
      {"mark", 0, "mark <number>"},
      {"Mark 1", 0, "mark <number>"},
      {" mark 1", 0, "mark <number>"},
      {"", 0, "mark <number>"},
      {"stop", 0, "mark <number>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = ParseParams(c.line);
    // A zero mark in the table means "must fail", which works because mark 0 is itself one of the
    // refused lines.
    if (c.mark != 0) {
      ASSERT_TRUE(p.has_value()) << p.error();
      EXPECT_EQ(p->mark, c.mark);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    }
  }
}

}  // namespace
}  // namespace quarlo::guard
