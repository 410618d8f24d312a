// Turns the system's request to end the program (SIGINT and SIGTERM on Linux,
// the console's Ctrl+C and close on Windows) into a call of `onQuit`, so the
// shutdown hook still runs and a tunnel goes down cleanly.
#pragma once

#include <functional>
#include <memory>

namespace quarlo::app {

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> onQuit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarlo::app
