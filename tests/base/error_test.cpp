/*
 * Pins down Error semantics: an empty Error means success and converts to false, Wrap prefixes the
 * text and keeps identity, and Is matches by identity through any depth of wrapping, never by
 * text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

const Error ErrFixed("fixed failure");

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(Wrap("runtime dir", ok));
}

TEST(Error, IdentitySurvivesAnyWrapping) {
  Error once = Wrap("connect", ErrFixed);
  Error twice = Error::Wrapped("start singbox: " + once.Text(), once);
  EXPECT_EQ(once.Text(), "connect: fixed failure");
  EXPECT_EQ(twice.Text(), "start singbox: connect: fixed failure");
  EXPECT_TRUE(Is(twice, ErrFixed));
  EXPECT_TRUE(Is(twice, once));
  // Is works in one direction: the wrapper matches what it wraps, but not the reverse.
  EXPECT_FALSE(Is(once, twice));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("fixed failure"), ErrFixed));
  EXPECT_FALSE(Is(Error(), ErrFixed));
}

TEST(Error, ResultCarriesValueOrError) {
  // A Result holds either the value or the Error made by Fail.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd value");
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd value");
}

}  // namespace
}  // namespace quarlo
