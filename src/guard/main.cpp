// quarlotun-guard: holds the network guard of QuarloTun on Linux.
//
// While it runs, the machine sends and receives only what the guard's policy
// lets through (see policy.h): the tunnel, the engine's own marked traffic,
// loopback, local networks and link configuration. It is installed
// root:quarlotun 0750 with cap_net_admin, so the members of the group may
// block the machine's traffic and nothing more.
//
// Protocol, on standard input and output:
//   in:  "mark <n>\n"   the engine's firewall mark (the only parameter)
//   out: "ready\n"      once the table is loaded
//   in:  "stop\n", or the end of the input: the guard ends
// Any other input, or an argument, is refused with a line on standard error
// and exit status 2; a table that cannot be loaded gives exit status 1.
//
// The table belongs to the netlink socket that loaded it, and the kernel
// removes it when the socket closes: on a stop, on the end of the input (the
// program that started us ended, however it ended) and when we are killed.
#include <nftables/libnftables.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "guard/policy.h"

namespace {

using quarlo::guard::kMaxLine;

constexpr int kExitLoad = 1;
constexpr int kExitInput = 2;

int Refuse(int code, std::string_view why) {
  std::string line = "quarlotun-guard: " + std::string(why) + "\n";
  (void)!write(2, line.data(), line.size());
  return code;
}

enum class Read { Line, End, TooLong, Unterminated, Error };

// One line from standard input, byte by byte: nothing beyond it is taken, and
// nothing longer than kMaxLine is kept.
Read ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Read::Error;
    }
    if (n == 0) return line.empty() ? Read::End : Read::Unterminated;
    if (c == '\n') return Read::Line;
    if (line.size() == kMaxLine) return Read::TooLong;
    line += c;
  }
}

std::string_view ReadProblem(Read r) {
  switch (r) {
    case Read::TooLong: return "input line too long";
    case Read::Unterminated: return "input ends inside a line";
    case Read::Error: return "cannot read standard input";
    default: return "";
  }
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return Refuse(kExitInput, "takes no arguments (parameters come on standard input)");

  std::string line;
  Read r = ReadLine(line);
  if (r == Read::End) return Refuse(kExitInput, "no parameters on standard input");
  if (r != Read::Line) return Refuse(kExitInput, ReadProblem(r));
  auto params = quarlo::guard::ParseParams(line);
  if (!params) return Refuse(kExitInput, params.error());

  nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) return Refuse(kExitLoad, "cannot open nftables");
  nft_ctx_buffer_output(nft);
  nft_ctx_buffer_error(nft);
  if (nft_run_cmd_from_buffer(nft, quarlo::guard::Ruleset(*params).c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(nft);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    nft_ctx_free(nft);
    return Refuse(kExitLoad, "cannot load the firewall table: " + (why.empty() ? "unknown error" : why));
  }

  std::string ready = std::string(quarlo::guard::kReadyLine) + "\n";
  if (write(1, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) {
    nft_ctx_free(nft);
    return Refuse(kExitInput, "cannot report readiness");
  }

  int code = 0;
  for (;;) {
    r = ReadLine(line);
    if (r == Read::End) break;
    if (r != Read::Line) {
      code = Refuse(kExitInput, ReadProblem(r));
      break;
    }
    if (line == quarlo::guard::kStopLine) break;
    code = Refuse(kExitInput, "unexpected input after the parameters");
    break;
  }
  // Closes the socket, and the kernel drops the table with it.
  nft_ctx_free(nft);
  return code;
}
