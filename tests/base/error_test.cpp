#include "base/error.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

const Error ErrFixed("fixed failure");

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(wrap("runtime dir", ok));
}

TEST(Error, IdentitySurvivesAnyWrapping) {
  Error once = wrap("connect", ErrFixed);
  Error twice = Error::Wrapped("start singbox: " + once.Text(), once);
  EXPECT_EQ(once.Text(), "connect: fixed failure");
  EXPECT_EQ(twice.Text(), "start singbox: connect: fixed failure");
  EXPECT_TRUE(is(twice, ErrFixed));
  EXPECT_TRUE(is(twice, once));
  EXPECT_FALSE(is(once, twice));
  // Same text, different identity.
  EXPECT_FALSE(is(Error("fixed failure"), ErrFixed));
  EXPECT_FALSE(is(Error(), ErrFixed));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd value");
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd value");
}

}  // namespace
}  // namespace quarlo
