/*
 * Checks that the vpn states and sentinel errors have the text forms the front end reads. Also
 * checks that a fresh Snapshot and ConnectConfig start disconnected, with zero traffic, zero
 * failover and interval, and auto-reconnect off.
 */
#include "vpn/connection.h"

#include <gtest/gtest.h>

namespace quarlo::vpn {
namespace {

TEST(ConnectionModel, StatesAndErrorsReadAsTheFrontEndExpects) {
  EXPECT_EQ(ToString(StateDisconnected), "disconnected");
  EXPECT_EQ(ToString(StateConnecting), "connecting");
  EXPECT_EQ(ToString(StateConnected), "connected");
  EXPECT_EQ(ToString(StateDisconnecting), "disconnecting");
  EXPECT_EQ(ToString(StateError), "error");
  EXPECT_EQ(ErrAlreadyConnected.Text(), "vpn is already connected");
  EXPECT_EQ(ErrNotConnected.Text(), "vpn is not connected");
  // Callers recognise them through wrapping, and only them.
  EXPECT_TRUE(Is(Wrap("connect", ErrAlreadyConnected), ErrAlreadyConnected));
  // Is matches a sentinel by identity, so an Error with the same text does not count.
  EXPECT_FALSE(Is(Error("vpn is not connected"), ErrNotConnected));
}

TEST(ConnectionModel, FreshSnapshotIsDisconnectedWithZeroTraffic) {
  Snapshot s;
  EXPECT_EQ(s.State, StateDisconnected);
  EXPECT_EQ(s.Traffic.TotalUploadBytes, 0);
  EXPECT_EQ(s.Traffic.DownloadBytesPerSec, 0.0);
  ConnectConfig c;
  EXPECT_EQ(c.FailoverAfter, 0);
  EXPECT_EQ(c.ReconnectInterval, Duration(0));
  EXPECT_FALSE(c.AutoReconnect);
}

}  // namespace
}  // namespace quarlo::vpn
