// The Linux window: GTK 3 with a WebKitGTK web view on the loopback
// transport. The page then talks to the backend exactly as it does in a
// browser (HTTP calls and an event stream), so there is one bridge protocol
// to get right rather than two. The view is ours, so it needs no start
// ticket: a script run before the page's own hands it its session token,
// and only on our origin.
//
// GTK is initialised here and only here, in NewWindowHost on the process's
// first thread; the tray builds its indicator on the same main context.
// This file is part of the GTK module (module.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/desktop/gtk/module.h"

namespace quarlo::app::gtk {
namespace {

// Marks a press on the empty frame of the page (whatever the style sheet
// marks draggable) so that the window moves with it.
constexpr const char* kDragScript = R"JS(
document.addEventListener('mousedown', function (ev) {
  if (ev.button !== 0 || ev.defaultPrevented) return;
  var el = ev.target instanceof Element ? ev.target : document.body;
  var v = getComputedStyle(el).getPropertyValue('--wails-draggable').trim();
  if (v === 'drag') window.webkit.messageHandlers.quarloDrag.postMessage(null);
});
)JS";

// What the GTK thread shares with work posted from other threads. Posted
// work holds it by shared pointer: it may run after the host is gone.
struct GtkShared {
  std::mutex mu;
  bool quitRequested = false;  // guarded by mu
  bool running = false;        // guarded by mu

  // The GTK thread's own.
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  int width = 0, height = 0;

  ~GtkShared() {
    if (loop) g_main_loop_unref(loop);
  }
};
using SharedPtr = std::shared_ptr<GtkShared>;

struct Posted {
  SharedPtr shared;
  std::function<void(GtkShared&)> fn;
};

gboolean RunPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn(*p->shared);
  return G_SOURCE_REMOVE;
}

void ReleasePosted(gpointer data) { delete static_cast<Posted*>(data); }

// Queues `fn` on the default main context. An idle source rather than
// g_main_context_invoke: invoke runs the function on the calling thread
// whenever it can acquire the context, which for a thread other than the
// GTK one (before the loop runs, say) would touch GTK from the wrong thread.
void Post(const SharedPtr& shared, std::function<void(GtkShared&)> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunPosted, new Posted{shared, std::move(fn)}, ReleasePosted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void Centre(GtkShared& s) {
  if (!s.window) return;
  GdkDisplay* display = gtk_widget_get_display(s.window);
  GdkWindow* gdkWindow = gtk_widget_get_window(s.window);
  GdkMonitor* monitor = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) {
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(GTK_WINDOW(s.window), area.x + (area.width - s.width) / 2, area.y + (area.height - s.height) / 2);
}

gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides; quitting is the tray's.
  gtk_widget_hide(widget);
  return TRUE;
}

void OnDrag(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

// The view shows one page of ours from loopback and nothing else: no
// history to keep, no media, no GPU. Each of these costs start-up time or
// memory in the web process for nothing; software drawing in particular
// spares it the GL set-up, which delays the first paint and holds much of
// the web process's memory.
void ConfigureForOnePage(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
}

class GtkWindowHost final : public WindowHost {
 public:
  GtkWindowHost() : shared_(std::make_shared<GtkShared>()) {
    shared_->loop = g_main_loop_new(nullptr, FALSE);
  }
  Error Run(const HostContent& content, const WindowOptions& opts) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->quitRequested) return {};
      shared_->running = true;
    }
    GtkShared& s = *shared_;
    s.width = opts.width;
    s.height = opts.height;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = window;
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
    gtk_window_set_resizable(GTK_WINDOW(window), opts.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), !opts.frameless);
    GdkGeometry hints{};
    hints.min_width = opts.minWidth;
    hints.min_height = opts.minHeight;
    hints.max_width = opts.maxWidth;
    hints.max_height = opts.maxHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (opts.hideOnClose) g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::quarloDrag", G_CALLBACK(OnDrag), window);
    webkit_user_content_manager_register_script_message_handler(ucm, "quarloDrag");
    WebKitUserScript* script =
        webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // WebKit's patterns leave the port out, so the script checks the whole
    // origin itself before it hands anything over.
    const gchar* allow[] = {"http://127.0.0.1/*", nullptr};
    std::string handOver = "if (location.origin === \"" + content.origin + "\") window." +
                           std::string(kPageTokenGlobal) + " = \"" + content.newSessionToken() + "\";";
    WebKitUserScript* token = webkit_user_script_new(handOver.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, token);
    webkit_user_script_unref(token);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    g_object_unref(ucm);
    ConfigureForOnePage(WEBKIT_WEB_VIEW(view));
    // The colour shows until the page paints. It is drawn opaque: a nearly
    // transparent window needs a compositor and shows black without one.
    GdkRGBA bg{opts.background.r / 255.0, opts.background.g / 255.0, opts.background.b / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (content.origin + "/").c_str());

    gtk_widget_show(view);
    if (!opts.startHidden) gtk_window_present(GTK_WINDOW(window));

    g_main_loop_run(s.loop);

    SetMainLoopAvailable(false);
    {
      std::lock_guard lock(shared_->mu);
      shared_->running = false;
    }
    s.window = nullptr;
    gtk_widget_destroy(window);
    // Let the destruction finish (the web process is told to go).
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return {};
  }

  void Quit() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->quitRequested = true;
    }
    Post(shared_, [](GtkShared& s) {
      if (g_main_loop_is_running(s.loop)) g_main_loop_quit(s.loop);
    });
  }

  void Unminimise() override {
    Post(shared_, [](GtkShared& s) {
      if (s.window) gtk_window_deiconify(GTK_WINDOW(s.window));
    });
  }

  void Show() override {
    Post(shared_, [](GtkShared& s) {
      if (s.window) gtk_window_present(GTK_WINDOW(s.window));
    });
  }

  void Center() override { Post(shared_, [](GtkShared& s) { Centre(s); }); }

 private:
  SharedPtr shared_;
};

}  // namespace

std::unique_ptr<WindowHost> NewWindowHost() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  // From here the tray may build its indicator on this thread's loop; it
  // runs once the window host enters it.
  SetMainLoopAvailable(true);
  return std::make_unique<GtkWindowHost>();
}

}  // namespace quarlo::app::gtk
