/*
 * Formats each log line with a local timestamp and a trailing newline, then writes it under one
 * mutex, either to an installed sink or to stderr.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarlo {
namespace {

// Function-local statics are built on first use, so logging works even from other static objects'
// constructors.
std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& LogSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogTimestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view line) {
  std::string out = LogTimestamp();
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  // The sink runs with the lock held, so lines from different threads never interleave. A sink
  // that calls Log would block on this same mutex.
  std::lock_guard lock(LogMu());
  if (LogSink()) {
    LogSink()(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMu());
  LogSink() = std::move(sink);
}

}  // namespace quarlo
