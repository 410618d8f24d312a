// The Linux tray: an Ayatana AppIndicator whose menu lives on the window
// host's GTK main loop. Part of the GTK module (module.h).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "app/desktop/gtk/module.h"
#include "base/token.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quarlo::app::gtk {
namespace {

std::atomic<bool> gtkLoopAvailable{false};

// What the facility shares with the work it queues onto the GTK loop. That
// work may still run after the facility is gone (or never, once the loop
// stopped), so it holds this by shared pointer.
struct GtkSide {
  std::mutex mu;
  std::deque<std::function<void(GtkSide&)>> pending;  // guarded by mu
  bool drainQueued = false;                           // guarded by mu
  std::function<void(int)> onClick;                   // guarded by mu; empty once Run returned
  Signal built;

  // The GTK thread's own.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<int, GtkWidget*> items;
  std::string iconFiles[2];
};

using SidePtr = std::shared_ptr<GtkSide>;

// Guards the hand-over of a source's data to the GTK thread. GLib's own
// locks make it safe already, but they are invisible to ThreadSanitizer.
std::mutex handOverMu;

gboolean Drain(gpointer data) {
  SidePtr keep;
  {
    std::lock_guard lock(handOverMu);
    keep = *static_cast<SidePtr*>(data);
  }
  GtkSide& side = *keep;
  for (;;) {
    std::function<void(GtkSide&)> fn;
    {
      std::lock_guard lock(side.mu);
      if (side.pending.empty()) {
        side.drainQueued = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(side.pending.front());
      side.pending.pop_front();
    }
    fn(side);
  }
}

void ReleaseSide(gpointer data) {
  std::lock_guard lock(handOverMu);
  delete static_cast<SidePtr*>(data);
}

// Runs `fn` on the GTK main loop, after everything queued before it.
void Post(const SidePtr& side, std::function<void(GtkSide&)> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(side->mu);
    side->pending.push_back(std::move(fn));
    if (!side->drainQueued) schedule = side->drainQueued = true;
  }
  if (!schedule) return;
  // Always as a source of the default context: g_main_context_invoke would
  // run GTK code right here, on the wrong thread, whenever the loop is
  // not iterating at that moment (before the host enters it, for one).
  SidePtr* data;
  {
    std::lock_guard lock(handOverMu);
    data = new SidePtr(side);
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, Drain, data, ReleaseSide);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

struct ClickData {
  SidePtr side;
  int item;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<ClickData*>(data);
  // Under the lock, so a click never lands after Run returned.
  std::lock_guard lock(click->side->mu);
  if (click->side->onClick) click->side->onClick(click->item);
}

void ReleaseClick(gpointer data, GClosure*) { delete static_cast<ClickData*>(data); }

std::string GerrorText(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Indicator hosts load icons by file name and do not all read ICO files, so
// the image goes to them as PNG.
Result<std::string> PngBytes(GdkPixbuf* pixbuf) {
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return Fail("encode icon: " + GerrorText(err));
  std::string out(buf, size);
  g_free(buf);
  return out;
}

class GtkTray final : public TrayFacility {
 public:
  GtkTray() : side_(std::make_shared<GtkSide>()) {
    std::string dir = platform::Getenv("XDG_RUNTIME_DIR");
    if (dir.empty()) dir = platform::TempDir();
    std::string base = "quarlotun-tray-" + std::to_string(getpid()) + "-" + std::to_string(serial_++);
    // Two names taken in turn: hosts reload an icon only when its name changes.
    side_->iconFiles[0] = platform::JoinPath(dir, base + "-a.png");
    side_->iconFiles[1] = platform::JoinPath(dir, base + "-b.png");
  }

  ~GtkTray() override { Quit(); }

  Error Run(Callbacks cb) override {
    if (!gtkLoopAvailable.load()) return Error("no GTK main loop");
    {
      std::lock_guard lock(side_->mu);
      side_->onClick = std::move(cb.onClick);
    }
    Post(side_, [](GtkSide& s) {
      s.menu = gtk_menu_new();
      g_object_ref_sink(s.menu);
      s.indicator = app_indicator_new("quarlotun", "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
      s.built.Fire();
    });
    if (WaitAny({&side_->built.AsToken(), &quit_.AsToken()}) == 0 && !quit_.Fired() && cb.onReady) cb.onReady();
    quit_.AsToken().Wait();
    {
      std::lock_guard lock(side_->mu);
      side_->onClick = nullptr;
    }
    // When the loop has stopped already this never runs; the process is
    // ending then and takes the indicator with it.
    Post(side_, [](GtkSide& s) {
      if (s.indicator) {
        app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(s.indicator);
        s.indicator = nullptr;
      }
      if (s.menu) {
        gtk_widget_destroy(s.menu);
        g_object_unref(s.menu);
        s.menu = nullptr;
      }
      s.items.clear();
      for (const auto& f : s.iconFiles) platform::RemoveFile(f);
    });
    return {};
  }

  void SetTooltip(std::string_view text) override {
    Post(side_, [t = std::string(text)](GtkSide& s) {
      if (s.indicator) app_indicator_set_title(s.indicator, t.c_str());
    });
  }

  int AddMenuItem(std::string_view title, std::string_view tooltip) override {
    int id = nextItem_++;
    Post(side_, [id, t = std::string(title), tip = std::string(tooltip), side = side_](GtkSide& s) {
      if (!s.menu) return;
      GtkWidget* item = gtk_menu_item_new_with_label(t.c_str());
      gtk_widget_set_tooltip_text(item, tip.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(OnActivate), new ClickData{side, id}, ReleaseClick,
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), item);
      gtk_widget_show(item);
      s.items[id] = item;
    });
    return id;
  }

  void DisableMenuItem(int item) override {
    Post(side_, [item](GtkSide& s) {
      auto it = s.items.find(item);
      if (it != s.items.end()) gtk_widget_set_sensitive(it->second, FALSE);
    });
  }

  Error SetIconFromFile(std::string_view path) override {
    GError* err = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(std::string(path).c_str(), &err);
    if (!pixbuf) return Error("load icon " + std::string(path) + ": " + GerrorText(err));
    return ShowIcon(pixbuf);
  }

  void SetIconFromBytes(std::span<const unsigned char> ico) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (pixbuf) (void)ShowIcon(pixbuf);
  }

  void Quit() override { quit_.Fire(); }

 private:
  // Takes the pixbuf's reference.
  Error ShowIcon(GdkPixbuf* pixbuf) {
    auto png = PngBytes(pixbuf);
    if (!png) return png.error();
    std::string file;
    {
      std::lock_guard lock(side_->mu);
      file = side_->iconFiles[iconTurn_++ % 2];
    }
    if (Error err = platform::WriteFileAtomic(file, *png)) return err;
    Post(side_, [file](GtkSide& s) {
      if (s.indicator) app_indicator_set_icon_full(s.indicator, file.c_str(), "QuarloTun");
    });
    return {};
  }

  static inline std::atomic<int> serial_{0};
  const SidePtr side_;
  Signal quit_;
  std::atomic<int> nextItem_{0};
  unsigned iconTurn_ = 0;  // guarded by side_->mu
};

}  // namespace

Result<std::unique_ptr<TrayFacility>> NewTrayFacility() {
  if (!gtkLoopAvailable.load()) return Fail("no GTK main loop (no display, or running headless)");
  return std::unique_ptr<TrayFacility>(std::make_unique<GtkTray>());
}

void SetMainLoopAvailable(bool available) { gtkLoopAvailable.store(available); }

}  // namespace quarlo::app::gtk
