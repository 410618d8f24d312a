#include "app/desktop/edge_window.h"

#include <gtest/gtest.h>

namespace quarlo::app {
namespace {

TEST(EdgeWindow, AppArgumentsOpenTheAddressAtTheSizeWithOurProfile) {
  EXPECT_EQ(EdgeAppArguments("http://127.0.0.1:5000/?k=ab", R"(C:\Users\Ann Lee\AppData\Roaming\QuarloTun\browser-profile)",
                             860, 620),
            R"(--app=http://127.0.0.1:5000/?k=ab --window-size=860,620 )"
            R"("--user-data-dir=C:\Users\Ann Lee\AppData\Roaming\QuarloTun\browser-profile" )"
            R"(--no-first-run --no-default-browser-check)");
}

TEST(EdgeWindow, CentresInTheWorkArea) {
  // A work area that does not start at the origin (a second monitor, a
  // task bar on the left).
  Rect work{1920 + 40, 0, 1920 + 40 + 1880, 1040};
  Rect got = CentredIn(Rect{10, 10, 10 + 876, 10 + 659}, work);
  EXPECT_EQ(got.left, 1960 + (1880 - 876) / 2);
  EXPECT_EQ(got.top, (1040 - 659) / 2);
  EXPECT_EQ(got.Width(), 876);
  EXPECT_EQ(got.Height(), 659);

  // Larger than the work area: the title bar stays on screen.
  got = CentredIn(Rect{0, 0, 900, 700}, Rect{0, 0, 800, 600});
  EXPECT_EQ(got.left, 0);
  EXPECT_EQ(got.top, 0);
  EXPECT_EQ(got.Width(), 900);
}

TEST(EdgeWindow, ResizeKeepsTheCorner) {
  Rect got = WithSize(Rect{100, 50, 1300, 950}, 876, 659);
  EXPECT_EQ(got.left, 100);
  EXPECT_EQ(got.top, 50);
  EXPECT_EQ(got.right, 976);
  EXPECT_EQ(got.bottom, 709);
}

}  // namespace
}  // namespace quarlo::app
