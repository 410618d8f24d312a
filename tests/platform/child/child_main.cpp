// The program the process tests start. Its arguments are commands run in
// order:
//   print <text>    <text> and a line feed on stdout
//   stderr <text>   the same on stderr
//   exit <code>     ends with that code
//   sleep <ms>
//   bulk <bytes>    that many bytes of a known pattern on stdout
//   args            every remaining argument as "[arg]" lines, then ends
//   cwd             the working folder, as UTF-8
//   env <name>      the variable's value
//   poke <n>        touches descriptor/handle n if inherited
//   linger <file>   leaves a grandchild holding the output pipe until <file> exists
//   waitfile <file> waits until <file> exists (the grandchild's part)
//   input           copies standard input to stdout until its end, then
//                   prints "end of input"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child.h"

namespace {

void Out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  BinaryStdio();
  std::vector<std::string> args = ChildArgs(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (cmd == "print") {
      Out(stdout, next() + "\n");
    } else if (cmd == "stderr") {
      Out(stderr, next() + "\n");
    } else if (cmd == "exit") {
      return std::atoi(next().c_str());
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(next().c_str())));
    } else if (cmd == "bulk") {
      long long n = std::atoll(next().c_str());
      std::string chunk;
      for (long long done = 0; done < n;) {
        chunk.clear();
        for (int k = 0; k < 4096 && done < n; ++k, ++done) {
          chunk += static_cast<char>('a' + done % 26);
        }
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      }
      std::fflush(stdout);
    } else if (cmd == "args") {
      std::string all;
      while (i + 1 < args.size()) all += "[" + args[++i] + "]\n";
      Out(stdout, all);
    } else if (cmd == "cwd") {
      auto u8 = std::filesystem::current_path().u8string();
      Out(stdout, std::string(u8.begin(), u8.end()) + "\n");
    } else if (cmd == "env") {
      const char* v = std::getenv(next().c_str());
      Out(stdout, std::string(v ? v : "") + "\n");
    } else if (cmd == "poke") {
      Poke(std::atoll(next().c_str()));
    } else if (cmd == "input") {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) Out(stdout, std::string(buf, n));
      Out(stdout, "end of input\n");
    } else if (cmd == "linger") {
      if (!StartLinger(next())) return 100;
    } else if (cmd == "waitfile") {
      std::filesystem::path f(next());
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(f) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      Out(stderr, "unknown command " + cmd + "\n");
      return 101;
    }
  }
  return 0;
}
