// The tray icon and its menu: a fixed status line, the VPN toggle, an item
// that brings the window back, and the only way to quit the program (closing
// the window only hides it). It acts through the backend, so its failures
// reach the page as "vpn:error" like any other.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "app/toggle.h"
#include "app/tray_facility.h"
#include "app/tray_icon.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"

namespace quarlo::app {

class Backend;

// Ends the tray and waits (at most 2 seconds) for it. May be empty.
using StopFn = std::function<void()>;

inline constexpr std::string_view kTrayTooltip = "QuarloTun";
inline constexpr std::string_view kTrayStatusTitle = "Статус: в окне приложения";
inline constexpr std::string_view kTrayStatusTooltip = "Текущий статус подключения";
inline constexpr std::string_view kTrayToggleTitle = "Включить / Отключить VPN";
inline constexpr std::string_view kTrayToggleTooltip = "Быстрое переключение VPN";
inline constexpr std::string_view kTrayOpenTitle = "Открыть QuarloTun";
inline constexpr std::string_view kTrayOpenTooltip = "Показать окно приложения";
inline constexpr std::string_view kTrayQuitTitle = "Выход";
inline constexpr std::string_view kTrayQuitTooltip = "Закрыть QuarloTun";

struct TrayOptions {
  // Empty: NewTrayFacility.
  std::function<Result<std::unique_ptr<TrayFacility>>()> newFacility;
  // The icon as an ICO file; empty means none was compiled in.
  std::span<const unsigned char> icon = TrayIconICO();
  Duration frontPause = 120ms;      // between the rounds of bringing the window back
  Duration stopWait = 2s;           // the longest the stop function waits for the tray
};

// The tooltip: the program's name, followed by the recovering text while a
// lost tunnel is being brought back; `blocked` when the network guard holds
// meanwhile (or holds after a loss that nothing brings back by itself).
std::string trayTooltipFor(bool recovering, bool blocked = false);

// Starts the tray unless one runs already in this process (then the stop
// function does nothing). The tooltip follows the snapshots the backend
// forwards to the page (Backend::SetSnapshotListener); the tray asks
// nothing on a timer. The stop function runs once: it asks the tray to
// quit and waits until it ended or stopWait passed; later calls return at
// once. The tray's threads are joined when the last copy of the stop
// function is destroyed, so the backend must outlive it.
StopFn startSystemTray(const ShellContextPtr& ctx, Backend& backend);
StopFn startSystemTrayWith(const ShellContextPtr& ctx, Backend& backend, TrayOptions opts);

// Unminimise, show and centre the window, three rounds with `pause` after
// each.
void bringAppWindowToFront(const ShellContextPtr& ctx, Duration pause = 120ms);

// Sets the icon from the image compiled into the program. No file is
// written for it: on Windows the program runs elevated, and a file of a
// fixed name in a folder the user can write (beside a portable copy, or in
// the temp folder) could be swapped or redirected under it.
void setTrayIcon(const ShellContextPtr& ctx, TrayFacility& tray, std::span<const unsigned char> icon);

}  // namespace quarlo::app
