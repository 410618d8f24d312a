// Answers of the engine's control API, as whole HTTP responses (status line,
// headers, plain or chunked body) served on a loopback port: the read never
// fails in any other way than "no figures", and the rates it reports are
// either missing or positive.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "check.h"
#include "vpn/singbox/clash_api.h"

namespace {

// Answers each request with the bytes set for its path, then closes. Lives
// for the whole run; its thread is joined at exit.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  void Set(std::string traffic, std::string connections) {
    std::lock_guard lock(mu_);
    traffic_ = std::move(traffic);
    connections_ = std::move(connections);
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (c >= 0) close(c);
        return;
      }
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = req.find("GET /traffic ") == 0 ? traffic_ : connections_;
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string traffic_, connections_;
};

AnswerServer& server() {
  static AnswerServer s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string traffic = in.ConsumeRandomLengthString(64 * 1024);
  std::string connections = in.ConsumeRemainingBytesAsString();
  server().Set(std::move(traffic), std::move(connections));

  quarlo::vpn::singbox::ClashReadOptions opts;
  opts.Secret = "fuzz";
  opts.RequestTimeout = std::chrono::seconds(5);
  auto got = quarlo::vpn::singbox::readTrafficStatsViaClashAPI(server().Port(), opts);
  if (!got) {
    FUZZ_CHECK(got.error().Text() == "clash api stats unavailable", got.error().Text());
    return 0;
  }
  FUZZ_CHECK(!got->AllMissing(), "figures reported as found");
  // A rate is either not reported (-1) or what the engine said, 0 included
  // (an idle tunnel reports 0); never another negative figure.
  FUZZ_CHECK(got->UploadBytesPerSec >= -1, std::to_string(got->UploadBytesPerSec));
  FUZZ_CHECK(got->DownloadBytesPerSec >= -1, std::to_string(got->DownloadBytesPerSec));
  return 0;
}
