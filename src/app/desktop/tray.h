// The tray icon and its menu: a fixed status line, the VPN toggle, an item
// that brings the window back, and the only way to quit the program (closing
// the window only hides it). It knows no backend: what it shows and does
// comes in as TrayHooks from whoever starts it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/bridge/host.h"
#include "app/desktop/tray_facility.h"
#include "app/desktop/tray_icon.h"
#include "appservice/dto.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"

namespace quarlo::app {

// What the tray follows and acts on. The launcher builds it over the
// backend, so the tray's failures reach the page as "vpn:error" like any
// other.
struct TrayHooks {
  // Sets the function told of every snapshot the page is shown, starting
  // with the last one; empty: none. The function is called under the
  // caller's lock, so it only queues; once this returns, the previous one
  // is not called again.
  std::function<void(std::function<void(const appservice::SnapshotDTO&)>)> listenSnapshots;
  // Whether the traffic is blocked at a snapshot after a loss (it reads the
  // network guard, so it runs on the tray's own task).
  std::function<bool(const appservice::SnapshotDTO&)> trafficBlocked;
  // The toggle, decided at the click: the act to run (a connect can take a
  // minute, so it runs on a task of the tray's), or empty when the click
  // does nothing.
  std::function<std::function<void()>()> decideToggle;
};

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
std::string TrayTooltipFor(bool recovering, bool blocked = false);

// Starts the tray unless one runs already in this process (then the stop
// function does nothing). The tooltip follows the snapshots the backend
// forwards to the page (TrayHooks::listenSnapshots); the tray asks
// nothing on a timer. The stop function runs once: it asks the tray to
// quit and waits until it ended or stopWait passed; later calls return at
// once. The tray's threads are joined when the last copy of the stop
// function is destroyed, so what the hooks reach must outlive it.
StopFn startSystemTray(const ShellContextPtr& ctx, TrayHooks hooks);
StopFn StartSystemTrayWith(const ShellContextPtr& ctx, TrayHooks hooks, TrayOptions opts);

// Unminimise, show and centre the window, three rounds with `pause` after
// each.
void bringAppWindowToFront(const ShellContextPtr& ctx, Duration pause = 120ms);

// Sets the icon from the image compiled into the program. No file is
// written for it: on Windows the program runs elevated, and a file of a
// fixed name in a folder the user can write (beside a portable copy, or in
// the temp folder) could be swapped or redirected under it.
void setTrayIcon(const ShellContextPtr& ctx, TrayFacility& tray, std::span<const unsigned char> icon);

}  // namespace quarlo::app
