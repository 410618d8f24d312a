// Engine manager cases that need POSIX facilities (a FIFO that blocks a file
// read until the test lets it go).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "vpn/singbox/engine_fixture.h"

namespace quarlo::vpn::singbox {
namespace {

using testing::EventReader;
using testing::Request;

class ManagerPosixTest : public testing::EngineTest {};

// A disconnect while the engine's pin is being checked abandons the start:
// once the check is over, the engine is not launched at all.
TEST_F(ManagerPosixTest, DisconnectDuringThePinCheckLaunchesNothing) {
  Script("serve\n");
  std::string pin = platform::JoinPath(BinDir(), "sing-box.sha256");
  std::string digest = testing::ReadFile(pin);
  std::filesystem::remove(platform::PathFromUTF8(pin));
  ASSERT_EQ(mkfifo(pin.c_str(), 0600), 0);

  auto m = NewManager(Options());
  EventReader ev(m->Events());
  Error connectErr;
  std::thread connecting([&] { connectErr = m->Connect(Token(), Request("one.example.invalid")); });
  // Opening the FIFO for writing returns once the manager reads the pin.
  int fd = open(pin.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  Error stopErr;
  std::thread stopping([&] { stopErr = m->Disconnect(Token()); });
  ASSERT_TRUE(ev.state(StateDisconnecting));
  ASSERT_EQ(write(fd, digest.data(), digest.size()), static_cast<ssize_t>(digest.size()));
  close(fd);
  connecting.join();
  stopping.join();

  EXPECT_TRUE(Is(connectErr, ErrCanceled)) << connectErr.Text();
  EXPECT_FALSE(stopErr);
  EXPECT_TRUE(Runs().empty()) << "an abandoned start launched the engine";
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
