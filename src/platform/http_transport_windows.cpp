// WinHTTP in asynchronous mode: every step completes through the status
// callback, so a cancelled token or a passed deadline ends the wait at once
// and closing the request handle aborts whatever is still pending.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "net/url.h"
#include "platform/http_transport.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::Narrow;
using internal::Widen;

// The largest single read asked of WinHTTP. With a body cap, a read asks only for the bytes still
// allowed plus one.
constexpr DWORD kReadChunk = 64 * 1024;

// State one request shares with WinHTTP's callback threads. The callback
// holds its own reference until the request handle is closed, so nothing it
// touches (the read buffer included) goes away under it.
struct Exchange {
  // Guards step, error, bytes and buffer between the RoundTrip thread and WinHTTP's callback
  // threads.
  std::mutex mu;
  std::shared_ptr<Signal> step;  // fired when the pending step completes
  DWORD error = 0;
  // Byte count of the last completed read; zero marks the end of the body.
  DWORD bytes = 0;
  std::string buffer;  // target of the pending read

  // Must be called before the WinHTTP call that starts a step, so a completion that arrives before
  // the wait begins already finds the new Signal.
  std::shared_ptr<Signal> Begin() {
    std::lock_guard lock(mu);
    error = 0;
    bytes = 0;
    step = std::make_shared<Signal>();
    return step;
  }
  // Runs on callback threads. The result is recorded under the lock and the Signal is fired after
  // the lock is released.
  void Finish(DWORD err, DWORD n) {
    std::shared_ptr<Signal> s;
    {
      std::lock_guard lock(mu);
      error = err;
      bytes = n;
      s = step;
    }
    if (s) s->Fire();
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  // context is the heap-held shared_ptr set as the request's context value. A null context leaves
  // nothing to report to.
  auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (!holder) return;
  switch (status) {
    // Send and header completions carry no data. For a read completion, infoLen is the number of
    // bytes read.
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      (*holder)->Finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      (*holder)->Finish(0, infoLen);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      // The step's error comes from the WINHTTP_ASYNC_RESULT, or is an internal error when none is
      // passed.
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      (*holder)->Finish(result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last call for this request: drop the callback's reference.
      delete holder;
      break;
    default:
      break;
  }
}

// Common connection, name-lookup and TLS failures get short fixed texts. Other codes use
// winhttp.dll's or the system's message table, and "winhttp error" plus the number when neither
// has a message.
std::string WinhttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "tls: server certificate is not trusted";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    default:
      break;
  }
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&msg),
                           0, nullptr);
  std::string text;
  // TrimSpace strips the trailing line break that system messages carry.
  if (n > 0 && msg) text = TrimSpace(Narrow(std::wstring_view(msg, n)));
  if (msg) LocalFree(msg);
  if (text.empty()) text = "winhttp error " + std::to_string(code);
  return text;
}

Error StepError(DWORD code) {
  // WinHTTP's own timeout maps to ErrDeadlineExceeded, the same error RoundTrip returns when its
  // own wait runs out.
  if (code == ERROR_WINHTTP_TIMEOUT) return ErrDeadlineExceeded;
  return Error(WinhttpErrorText(code));
}

// Splits WinHTTP's raw "Status line\r\nName: value\r\n..." block.
HTTPHeaders ParseRawHeaders(const std::string& raw) {
  HTTPHeaders out;
  auto lines = Split(raw, "\r\n");
  // Starts at 1 to skip the status line. Empty lines and lines with no name before a colon are
  // dropped.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) continue;
    out.emplace_back(lines[i].substr(0, colon), TrimSpace(lines[i].substr(colon + 1)));
  }
  return out;
}

class WinHTTPTransport final : public HTTPTransport {
 public:
  explicit WinHTTPTransport(HINTERNET session) : session_(session) {}
  ~WinHTTPTransport() override { WinHttpCloseHandle(session_); }

  Result<HTTPTransportResponse> RoundTrip(const Token& tok,
                                          const HTTPTransportRequest& req) override {
    if (Error err = tok.Err()) return Fail(err);

    // The tighter of the token's deadline and the request's timeout wins. A token ending in 30 s
    // with a 5 s timeout gives 5 s.
    std::optional<SteadyClock::time_point> deadline = tok.Deadline();
    if (req.timeout > Duration::zero()) {
      auto own = SteadyClock::now() + req.timeout;
      if (!deadline || own < *deadline) deadline = own;
    }

    auto parsed = net::ParseURL(req.url);
    if (!parsed) return Fail("invalid request URL");
    const net::URL& u = *parsed;
    // The scheme is compared without regard to ASCII case; anything other than http or https is
    // refused.
    bool secure = EqualFoldASCII(u.Scheme, "https");
    if (!secure && !EqualFoldASCII(u.Scheme, "http")) return Fail("unsupported protocol scheme");
    INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (std::string p = u.Port(); !p.empty()) {
      // An explicit port may have at most five digits and be at most 65535. Without one, the
      // scheme default of 443 or 80 applies.
      if (p.size() > 5 || std::stoul(p) > 65535) return Fail("invalid port in request URL");
      port = static_cast<INTERNET_PORT>(std::stoul(p));
    }

    // CloseConnect closes this handle on every later return.
    HINTERNET connect = WinHttpConnect(session_, Widen(u.Hostname()).c_str(), port, 0);
    if (!connect) return Fail(StepError(GetLastError()));
    struct CloseConnect {
      HINTERNET h;
      ~CloseConnect() { WinHttpCloseHandle(h); }
    } closeConnect{connect};

    // The URL is already escaped; WinHTTP must send it as it is.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                  (secure ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET request = WinHttpOpenRequest(connect, Widen(req.method).c_str(),
                                           Widen(u.RequestURI()).c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) return Fail(StepError(GetLastError()));

    auto ex = std::make_shared<Exchange>();
    // A second reference to the Exchange lives on the heap. Its address becomes the request's
    // context value, through which OnStatus reaches the Exchange.
    auto* holder = new std::shared_ptr<Exchange>(ex);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(request, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD err = GetLastError();
      // Clearing the callback first keeps the close from reaching OnStatus, so the holder is freed
      // exactly once, here.
      WinHttpSetStatusCallback(request, nullptr, 0, 0);
      WinHttpCloseHandle(request);
      delete holder;
      return Fail(StepError(err));
    }
    // From here on the callback owns `holder` and frees it when the handle closes.
    struct CloseRequest {
      HINTERNET h;
      ~CloseRequest() { WinHttpCloseHandle(h); }
    } closeRequest{request};

    // Redirects are switched off both by policy and by feature flag, together with cookies and
    // automatic authentication. Every response therefore reaches the caller as the server sent it.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      // The time left, clamped to between 1 ms and INT32_MAX, goes to all four WinHTTP timeouts
      // (resolve, connect, send, receive). A deadline that has already passed still gives a
      // positive value.
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
      WinHttpSetTimeouts(request, ms, ms, ms, ms);
    }

    // Waits for the step begun with `step`; set error when it did not complete.
    auto await = [&](const std::shared_ptr<Signal>& step) -> Error {
      // Wakes on the step's signal, the token or the deadline. A step that has fired counts as
      // done even if the token ended at the same moment, so its result is kept.
      int woke = WaitAny({&step->AsToken(), &tok}, deadline);
      if (woke == 0 || step->Fired()) {
        std::lock_guard lock(ex->mu);
        return ex->error ? StepError(ex->error) : Error();
      }
      // Otherwise the token's own error if it has ended, else the deadline has passed.
      if (Error err = tok.Err()) return err;
      return ErrDeadlineExceeded;
    };

    std::wstring headers;
    // Each caller header becomes one "Name: value\r\n" line in the extra headers block sent with
    // the request.
    for (const auto& [name, value] : req.headers) headers += Widen(name + ": " + value + "\r\n");

    auto step = ex->Begin();
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            context)) {
      return Fail(StepError(GetLastError()));
    }
    if (Error err = await(step)) return Fail(err);

    step = ex->Begin();
    // Its completion arrives in OnStatus as HEADERS_AVAILABLE and fires the step begun just
    // before.
    if (!WinHttpReceiveResponse(request, nullptr)) return Fail(StepError(GetLastError()));
    if (Error err = await(step)) return Fail(err);

    HTTPTransportResponse resp;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(StepError(GetLastError()));
    }
    resp.status = static_cast<int>(status);
    // The first query, with no buffer, only learns the size in bytes. The second fills a buffer
    // one wide character larger.
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        // On success size is the byte count written, so dividing by sizeof(wchar_t) trims the
        // string to the header text.
        raw.resize(size / sizeof(wchar_t));
        resp.headers = ParseRawHeaders(Narrow(raw));
      }
    }

    // A HEAD response has no body to read, and a false wantBody returns status and headers without
    // reading any body.
    if (req.method == "HEAD" || (req.wantBody && !req.wantBody(resp.status))) return resp;

    while (true) {
      // One byte past the cap tells a cut body from one that just fits.
      DWORD want = kReadChunk;
      // For example, maxBody 100 with 90 bytes already held asks for 11 bytes; getting all 11
      // means the body runs past the cap.
      if (req.maxBody > 0) want = static_cast<DWORD>(std::min<size_t>(want, req.maxBody - resp.body.size() + 1));
      {
        std::lock_guard lock(ex->mu);
        // WinHTTP writes into this buffer directly. It is sized before the read starts and read
        // back only after the read completes.
        ex->buffer.assign(want, '\0');
      }
      step = ex->Begin();
      if (!WinHttpReadData(request, ex->buffer.data(), want, nullptr)) return Fail(StepError(GetLastError()));
      if (Error err = await(step)) return Fail(err);
      DWORD got;
      {
        std::lock_guard lock(ex->mu);
        got = ex->bytes;
      }
      // A completed read of zero bytes ends the body.
      if (got == 0) break;
      resp.body.append(ex->buffer.data(), got);
      // Past the cap, the body is cut back to exactly maxBody and flagged, and the rest is left
      // unread.
      if (req.maxBody > 0 && resp.body.size() > req.maxBody) {
        resp.body.resize(req.maxBody);
        resp.bodyTruncated = true;
        break;
      }
    }
    // WinHTTP may end a body that the connection cut short without an error;
    // fewer bytes than the announced length is a failed read.
    if (!resp.bodyTruncated) {
      std::string announced = resp.Header("Content-Length");
      uint64_t length = 0;
      // The check runs only when Content-Length is all decimal digits; an absent or unparsable
      // length skips it.
      auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
      if (!announced.empty() && ec == std::errc() && end == announced.data() + announced.size() &&
          resp.body.size() < length) {
        return Fail("unexpected EOF");
      }
    }
    return resp;
  }

 private:
  HINTERNET session_;
};

}  // namespace

Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(HTTPTransportOptions opts) {
  if (!opts.extraCAFile.empty()) return Fail("http transport: extra CA files are not supported on Windows");
  // No agent name: requests carry no User-Agent header, as on Linux.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  // With no session, no transport is made and the error carries WinHTTP's text.
  if (!session) return Fail("http transport: " + WinhttpErrorText(GetLastError()));

  // RoundTrip sets the same policy again on each request.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // Windows 7 offers only TLS 1.0 unless asked; newer systems may refuse 1.3.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Used when the TLS 1.3 flag is refused: the set falls back to TLS 1.2 and 1.1.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // The transport takes the session handle and closes it in its destructor.
  return std::make_shared<WinHTTPTransport>(session);
}

}  // namespace quarlo::platform
