// The Linux window host is GTK's, in a module beside the program
// (gtk/module.h), loaded here the first time a window is wanted and a
// display is there. Without the module, or with one that does not load, the
// program goes on as it does without a display: it logs why and serves the
// page on loopback.
#include <dlfcn.h>

#include <mutex>

#include "app/desktop/gtk/module.h"
#include "app/desktop/version.h"
#include "app/desktop/window_host.h"
#include "base/log.h"
#include "platform/paths.h"

namespace quarlo::app {
namespace gtk {
namespace {

std::mutex loadMu;
const ModuleTable* loaded = nullptr;  // guarded by loadMu
bool tried = false;                   // guarded by loadMu

// The module's path is the program's own folder, as the kernel reports the
// running executable: never a search path, the working folder or the
// environment, which whoever starts the program controls.
Result<const ModuleTable*> LoadBesideProgram() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(Wrap("find the program's folder", exe.error()));
  return LoadModule(platform::JoinPath(platform::DirName(*exe), kModuleFile));
}

}  // namespace

Result<const ModuleTable*> LoadModule(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail("load the GTK module: not an absolute path: " + path);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Fail("load the GTK module " + path + ": " + (why ? why : "unknown error"));
  }
  using Entry = const ModuleTable* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kModuleEntry));
  const ModuleTable* table = entry ? entry() : nullptr;
  std::string problem;
  if (!entry) {
    problem = std::string("it has no ") + kModuleEntry;
  } else if (!table || table->layout != kModuleLayout || !table->version || Version() != table->version ||
             !table->newWindowHost || !table->newTrayFacility) {
    problem = "it was built for another version of the program";
  }
  if (!problem.empty()) {
    dlclose(handle);
    return Fail("load the GTK module " + path + ": " + problem);
  }
  return table;
}

const ModuleTable* LoadedModule() {
  std::lock_guard lock(loadMu);
  return loaded;
}

}  // namespace gtk

std::unique_ptr<WindowHost> NewWindowHost() {
  if (platform::Getenv("DISPLAY").empty() && platform::Getenv("WAYLAND_DISPLAY").empty()) return nullptr;
  const gtk::ModuleTable* module = nullptr;
  {
    std::lock_guard lock(gtk::loadMu);
    if (!gtk::tried) {
      gtk::tried = true;
      auto made = gtk::LoadBesideProgram();
      if (made) {
        gtk::loaded = *made;
      } else {
        Log("cannot open a window: " + made.error().Text() + "; serving the page without one");
      }
    }
    module = gtk::loaded;
  }
  return module ? module->newWindowHost() : nullptr;
}

}  // namespace quarlo::app
