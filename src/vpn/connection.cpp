/*
 * Defines the two connection errors and the state names; the fallback after the switch maps any
 * value outside the five enumerators to "disconnected".
 */
#include "vpn/connection.h"

namespace quarlo::vpn {

const Error ErrAlreadyConnected("vpn is already connected");
const Error ErrNotConnected("vpn is not connected");

std::string_view ToString(ConnectionState s) {
  switch (s) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnecting:
      return "disconnecting";
    case ConnectionState::Error:
      return "error";
  }
  return "disconnected";
}

}  // namespace quarlo::vpn
