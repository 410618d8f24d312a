#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "autostart_test_util.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

class AutoStartEntryTest : public ::testing::Test {
 protected:
  AutoStartEntryTest() : where(testing::TestAutoStartLocation(dir.Path())) {}
  ~AutoStartEntryTest() override { testing::DropTestAutoStartLocation(where); }

  testing::TempFolder dir;
  AutoStartOptions where;
};

TEST_F(AutoStartEntryTest, WriteReplaceAndRemove) {
  EXPECT_FALSE(ReadAutoStart(where).has_value());
  EXPECT_FALSE(RemoveAutoStart(where));  // nothing there is success

  std::string first = AutoStartCommand(JoinPath(dir.Path(), "first"), "--autostart");
  std::string second = AutoStartCommand(JoinPath(dir.Path(), "second"), "--autostart");
  ASSERT_FALSE(WriteAutoStart(first, where));
  EXPECT_EQ(ReadAutoStart(where).value_or("<none>"), first);
  ASSERT_FALSE(WriteAutoStart(second, where));
  EXPECT_EQ(ReadAutoStart(where).value_or("<none>"), second);

  ASSERT_FALSE(RemoveAutoStart(where));
  EXPECT_FALSE(ReadAutoStart(where).has_value());
  EXPECT_FALSE(RemoveAutoStart(where));
}

TEST_F(AutoStartEntryTest, AnEntryWithoutACommandReadsAsAbsentAndIsReplaced) {
  testing::PlantForeignAutoStart(where);
  EXPECT_FALSE(ReadAutoStart(where).has_value());
  std::string cmd = AutoStartCommand(JoinPath(dir.Path(), "q"), "--autostart");
  ASSERT_FALSE(WriteAutoStart(cmd, where));
  EXPECT_EQ(ReadAutoStart(where).value_or("<none>"), cmd);
}

}  // namespace
}  // namespace quarlo::platform
