// libcurl, driven through a multi handle so that a cancelled token wakes the
// transfer at once instead of at curl's next progress tick.
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "platform/http_transport.h"

namespace quarlo::platform {
namespace {

struct Exchange {
  const HTTPTransportRequest* req = nullptr;
  CURL* easy = nullptr;
  HTTPTransportResponse resp;
  bool statusChecked = false;
  bool bodySkipped = false;  // aborted on purpose: the caller wanted no body
};

// Asks the caller about the body once the final status is known. False: the
// body is not wanted and the transfer stops here.
bool WantBody(Exchange* ex) {
  if (ex->statusChecked) return true;
  ex->statusChecked = true;
  long code = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
  ex->resp.status = static_cast<int>(code);
  if (ex->req->wantBody && !ex->req->wantBody(static_cast<int>(code))) {
    ex->bodySkipped = true;
    return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Interim answers (100 Continue) start over with a new status line.
  if (HasPrefix(line, "HTTP/")) {
    ex->resp.headers.clear();
    return size * count;
  }
  // The blank line ends the headers: the status is decided here, so that an
  // answer whose body is slow or never comes is still known by its status.
  if (TrimSpace(line).empty()) {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !WantBody(ex)) return 0;  // stops the transfer
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                  TrimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!WantBody(ex)) return 0;  // stops the transfer
  size_t cap = ex->req->maxBody;
  if (cap > 0 && ex->resp.body.size() + n > cap) {
    ex->resp.body.append(data, cap - ex->resp.body.size());
    ex->resp.bodyTruncated = true;
    return 0;  // the rest is not read
  }
  ex->resp.body.append(data, n);
  return n;
}

class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(HTTPTransportOptions opts) : opts_(std::move(opts)) {}

  Result<HTTPTransportResponse> RoundTrip(const Token& tok,
                                          const HTTPTransportRequest& req) override {
    if (Error err = tok.Err()) return Fail(err);

    std::optional<SteadyClock::time_point> deadline = tok.Deadline();
    if (req.timeout > Duration::zero()) {
      auto own = SteadyClock::now() + req.timeout;
      if (!deadline || own < *deadline) deadline = own;
    }

    Exchange ex;
    ex.req = &req;
    ex.easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    struct Cleanup {
      Exchange& ex;
      CURLM*& multi;
      curl_slist*& headers;
      ~Cleanup() {
        if (multi && ex.easy) curl_multi_remove_handle(multi, ex.easy);
        if (ex.easy) curl_easy_cleanup(ex.easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
      }
    } cleanup{ex, multi, headers};
    if (!ex.easy || !multi) return Fail("http transport: out of memory");

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = ex.easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy overrides http_proxy and friends; "*" covers the rest.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Send the path exactly as the caller escaped it.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.extraCAFile.empty()) {
      // Replaces the bundle file only; the system's hashed folder stays trusted.
      curl_easy_setopt(e, CURLOPT_CAINFO, opts_.extraCAFile.c_str());
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers, line.c_str());
      if (!next) return Fail("http transport: out of memory");
      headers = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) return Fail("http transport: cannot start request");

    uint64_t listener = tok.AddListener([multi] { curl_multi_wakeup(multi); });
    bool timedOut = false;
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (tok.Done()) break;
      int waitMs = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    tok.RemoveListener(listener);

    if (Error err = tok.Err()) return Fail(err);
    if (timedOut) return Fail(ErrDeadlineExceeded);

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (!finished) return Fail("http transport: transfer did not finish");

    bool aborted = code == CURLE_WRITE_ERROR && (ex.resp.bodyTruncated || ex.bodySkipped);
    if (code == CURLE_OPERATION_TIMEDOUT) return Fail(ErrDeadlineExceeded);
    if (code != CURLE_OK && !aborted) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
      return Fail(text);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    ex.resp.status = static_cast<int>(status);
    return std::move(ex.resp);
  }

 private:
  HTTPTransportOptions opts_;
};

}  // namespace

Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(HTTPTransportOptions opts) {
  static std::once_flag once;
  static CURLcode initCode = CURLE_OK;
  std::call_once(once, [] { initCode = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initCode != CURLE_OK) return Fail(std::string("http transport: ") + curl_easy_strerror(initCode));
  return std::make_shared<CurlTransport>(std::move(opts));
}

}  // namespace quarlo::platform
