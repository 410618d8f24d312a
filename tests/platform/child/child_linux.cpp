/*
 * Linux side of the child's helpers: argv is used as given, stdio needs no mode switch, Poke
 * writes one byte to descriptor n, and StartLinger forks a copy that keeps the inherited output
 * open until the file appears or 60 seconds pass.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child.h"

std::vector<std::string> ChildArgs(int argc, char** argv) { return {argv + 1, argv + argc}; }

void BinaryStdio() {}

void Poke(long long n) {
  char b = 'x';
  (void)!write(static_cast<int>(n), &b, 1);
}

bool StartLinger(const std::string& file) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  _exit(0);
}
