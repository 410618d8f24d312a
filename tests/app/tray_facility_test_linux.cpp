// The Linux tray (linked in directly, not through the module) on a real GTK
// main loop, driven by this thread the way the window host drives it. Needs
// a display (Xvfb will do); skipped without.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/desktop/gtk/module.h"
#include "app/desktop/tray_icon.h"
#include "app_test_util.h"
#include "base/task_group.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quarlo::app {
namespace {

// Iterates the default main context until `done` or the limit.
bool Pump(const std::function<bool()>& done, Duration limit = 10s) {
  auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

// The facility's menu: GTK keeps every menu in a popup window of its own.
GtkMenu* FindMenu() {
  GtkMenu* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child)) found = GTK_MENU(child);
  }
  g_list_free(tops);
  return found;
}

TEST(GtkTrayFacility, UnavailableWithoutTheHostsMainLoop) {
  gtk::SetMainLoopAvailable(false);
  auto made = gtk::NewTrayFacility();
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("no GTK main loop"), std::string::npos);
}

TEST(GtkTrayFacility, BuildsTheMenuOnTheMainLoopAndDeliversClicks) {
  if (platform::Getenv("DISPLAY").empty() && platform::Getenv("WAYLAND_DISPLAY").empty()) {
    // The test command gives a display (Xvfb) and asks for this test to count.
    if (platform::Getenv("QUARLO_REQUIRE_DISPLAY") == "1") FAIL() << "QUARLO_REQUIRE_DISPLAY is set but there is no display";
    GTEST_SKIP() << "no display";
  }
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  gtk::SetMainLoopAvailable(true);
  auto made = gtk::NewTrayFacility();
  ASSERT_TRUE(made.has_value());
  TrayFacility& tray = **made;
  Signal ready, ended;
  std::mutex mu;
  std::vector<int> clicks;
  TaskGroup g;
  g.Go([&] {
    TrayFacility::Callbacks cb;
    cb.onReady = [&] { ready.Fire(); };
    cb.onClick = [&](int item) {
      std::lock_guard lock(mu);
      clicks.push_back(item);
    };
    EXPECT_FALSE(tray.Run(std::move(cb)));
    ended.Fire();
  });
  ASSERT_TRUE(Pump([&] { return ready.Fired(); }));
  int status = tray.AddMenuItem("Статус: в окне приложения", "Текущий статус подключения");
  tray.DisableMenuItem(status);
  int toggle = tray.AddMenuItem("Включить / Отключить VPN", "Быстрое переключение VPN");
  tray.SetTooltip("QuarloTun");
  testing::TempFolder dir;
  EXPECT_TRUE(tray.SetIconFromFile(dir.Join("missing.ico")));
  auto ico = TrayIconICO();
  std::string file = dir.Join("quarlovpn_tray.ico");
  ASSERT_FALSE(platform::WriteFileAtomic(file, std::string(reinterpret_cast<const char*>(ico.data()), ico.size())));
  Error err = tray.SetIconFromFile(file);
  EXPECT_FALSE(err) << err.Text();
  tray.SetIconFromBytes(ico);

  std::vector<GtkWidget*> items;
  ASSERT_TRUE(Pump([&] {
    GtkMenu* menu = FindMenu();
    if (!menu) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    items.clear();
    for (GList* l = children; l; l = l->next) items.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return items.size() == 2 && !gtk_widget_get_sensitive(items[0]);
  }));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Статус: в окне приложения");
  gchar* tip = gtk_widget_get_tooltip_text(items[1]);
  EXPECT_STREQ(tip, "Быстрое переключение VPN");
  g_free(tip);
  EXPECT_TRUE(gtk_widget_get_sensitive(items[1]));

  gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, std::vector<int>{toggle});
  }

  tray.Quit();
  ASSERT_TRUE(ended.WaitFor(10s));
  g.Wait();
  // The indicator and its menu go on the main loop too.
  EXPECT_TRUE(Pump([&] { return FindMenu() == nullptr; }));
  gtk::SetMainLoopAvailable(false);
}

}  // namespace
}  // namespace quarlo::app
