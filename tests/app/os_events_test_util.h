// A watcher the test drives by hand, and a record of the checks asked for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/os_events.h"
#include "appservice/service.h"
#include "core/coordinator_fakes.h"
#include "support/wait.h"

namespace quarlo::app::testing {

// The real service over fake engine managers, its files in a scratch folder:
// where an OS event ends up at the far side of the relay.
struct ServiceOverFakeManagers {
  ServiceOverFakeManagers() {
    appservice::ServiceOptions so;
    so.store.configDir = config.Path();
    so.store.protection.useSecretService = false;
    so.store.sleep = [](Duration) {};
    so.fallbackBaseURL = "";
    so.newManager = managers.Factory();
    svc = appservice::NewService(so);
  }
  testfakes::ScratchDir config;
  testfakes::FakeManagers managers;
  std::shared_ptr<appservice::Service> svc;
};

class HandWatcher {
 public:
  struct State {
    std::mutex mu;
    platform::OsEventCallback cb;
    bool stopped = false;
    std::function<void()> onStop;
  };

  StartWatcherFn Start() {
    return [st = st_](platform::OsEventCallback cb, platform::NetworkWatchOptions)
               -> Result<std::unique_ptr<platform::NetworkEventWatcher>> {
      std::lock_guard lock(st->mu);
      st->cb = std::move(cb);
      return std::unique_ptr<platform::NetworkEventWatcher>(std::make_unique<Handle>(st));
    };
  }

  // Calls the relay as the watcher's thread would; false when it has stopped.
  bool Fire(platform::OsEventKind kind, std::string detail = "") {
    std::lock_guard lock(st_->mu);
    if (st_->stopped || !st_->cb) return false;
    st_->cb({kind, std::move(detail)});
    return true;
  }
  bool Stopped() {
    std::lock_guard lock(st_->mu);
    return st_->stopped;
  }
  void OnStop(std::function<void()> fn) {
    std::lock_guard lock(st_->mu);
    st_->onStop = std::move(fn);
  }

 private:
  class Handle final : public platform::NetworkEventWatcher {
   public:
    explicit Handle(std::shared_ptr<State> st) : st_(std::move(st)) {}
    ~Handle() override {
      std::lock_guard lock(st_->mu);
      st_->stopped = true;
      if (st_->onStop) st_->onStop();
    }

   private:
    std::shared_ptr<State> st_;
  };

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

using testsupport::WaitUntil;

}  // namespace quarlo::app::testing
