// Where the page's bridge meets the program around it: the context through
// which the backend and the tray reach the page, the window and the user,
// and the window host interface that shows the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/bridge/assets.h"
#include "app/bridge/bridge.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::app {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct WindowOptions {
  std::string title = "QuarloTun";
  int width = 860;
  int height = 620;
  int minWidth = 860;
  int minHeight = 620;
  int maxWidth = 860;
  int maxHeight = 620;
  bool resizable = false;
  bool startHidden = false;
  bool hideOnClose = true;  // closing hides; quitting is the tray's
  bool frameless = false;
  Color background{5, 11, 24, 1};
};

// The running application as the hooks, the backend and the tray see it.
// Every operation may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Ends when the application quits.
  virtual const Token& Done() const = 0;
  virtual void EmitEvent(std::string_view name, const json& payload) = 0;
  virtual void LogWarning(std::string_view text) = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowShow() = 0;
  virtual void WindowCenter() = 0;
  virtual void Quit() = 0;
  // A plain sentence for the user that no window can show (the window did
  // not open): the tray shows it. Told before the tray listens, the latest
  // one waits for it.
  virtual void TellUser(std::string_view sentence) = 0;
  // The tray's: receives what TellUser is told, until it is replaced or
  // emptied. It is called under the context's lock, so it must return at
  // once; once this returns with an empty function, the old one runs no more.
  virtual void SetUserListener(std::function<void(std::string_view)> listener) = 0;
};
using ShellContextPtr = std::shared_ptr<ShellContext>;

// Ends something started on the shell (the tray) and waits for it. May be
// empty.
using StopFn = std::function<void()>;

// What a window host gets to show the front end. A host that opens the page
// by its address takes a fresh start address for every opening (its ticket
// is good once, for a few seconds: never log it). A host that controls its
// web view hands the page a session token itself and opens `origin` + "/".
struct HostContent {
  std::string origin;
  std::function<std::string()> newStartURL;
  std::function<std::string()> newSessionToken;
  const Dispatcher* dispatcher = nullptr;
  EventHub* events = nullptr;
  std::span<const Asset> assets;
  // A plain sentence for the user when the window cannot open (the host
  // logs its details itself).
  std::function<void(std::string_view sentence)> tellUser;
};

// The page reads a token handed to it this way (a script run before the
// page's own, in the page's world).
inline constexpr std::string_view kPageTokenGlobal = "__quarloSession";

// A native window around a web view. Run() happens on the process's first
// thread; the other operations may come from any thread, also before Run()
// started or after it returned (then they do nothing).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Blocks until Quit(). An error means the window could not be shown at all.
  virtual Error Run(const HostContent& content, const WindowOptions& opts) = 0;
  virtual void Quit() = 0;
  virtual void Unminimise() = 0;
  virtual void Show() = 0;
  virtual void Center() = 0;
};

}  // namespace quarlo::app
