/*
 * Sends one HTTP/1.1 GET over a loopback TCP connection and hands the body to a consumer as it
 * arrives. LoopbackStream dials, writes the request with "Connection: close", and fills a Reader
 * buffer until the blank line after the headers. ParseHeaders then picks the status and framing.
 * Each later read is decoded by ChunkDecoder, by a Content-Length count, or by plain accumulation,
 * and goes to the consumer until it is satisfied or the body ends. LoopbackGet wraps this with a
 * consumer that stops at a byte limit or a caller predicate, and FirstJSONValueSize lets a
 * consumer split a stream of JSON values.
 */
#include "vpn/singbox/loopback_http.h"

#include <charconv>
#include <memory>

#include "base/text.h"
#include "net/dial.h"

namespace quarlo::vpn::singbox {
namespace {

// The size check runs before each read, so the buffer can pass this limit by up to one chunk
// before the search gives up.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads from the connection into a buffer, never past the token's deadline.
class Reader {
 public:
  // Keeps references to the connection and the token, so both must outlive the Reader; in
  // LoopbackStream both are locals of the caller.
  Reader(net::TcpConn& conn, const Token& tok, Duration idle) : conn_(conn), tok_(tok), idle_(idle) {}

  // Appends what arrives next; an empty read means the peer closed.
  Result<bool> More() {
    // A token without a deadline still bounds each read.
    auto r = conn_.ReadSome(kReadChunk, std::min(idle_, tok_.RemainingOr(std::chrono::hours(1))), tok_);
    if (!r) return Fail(r.error());
    if (r->empty()) return false;
    buf += *r;
    return true;
  }

  // Bytes read but not yet taken: first the headers, then raw body bytes that LoopbackStream
  // erases as it decodes them.
  std::string buf;

 private:
  net::TcpConn& conn_;
  const Token& tok_;
  Duration idle_;
};

struct HeaderInfo {
  int status = 0;
  bool chunked = false;
  bool hasLength = false;
  size_t length = 0;
};

Result<HeaderInfo> ParseHeaders(std::string_view head) {
  HeaderInfo h;
  auto lines = Split(head, "\r\n");
  if (lines.empty()) return Fail("malformed HTTP response");
  // "HTTP/1.1 200 OK"
  std::string_view status = lines[0];
  // Needs "HTTP/1.x", a space at index 8 and at least three characters from index 9, so "HTTP/1.1
  // 204 No Content" yields 204 and anything shorter fails.
  if (!HasPrefix(status, "HTTP/1.") || status.size() < 12 || status[8] != ' ') {
    return Fail("malformed HTTP response \"" + std::string(status.substr(0, 64)) + "\"");
  }
  auto code = status.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), h.status);
  if (ec != std::errc() || p != code.data() + code.size()) {
    return Fail("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // Lines without a colon, such as folded continuations, are skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    std::string name = ToLowerASCII(TrimSpace(line.substr(0, colon)));
    std::string value = TrimSpace(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      // When both headers come, LoopbackStream tests chunked first, so a chunked body ignores
      // Content-Length.
      h.chunked = ContainsFold(value, "chunked");
    } else if (name == "content-length") {
      // The whole value must parse as decimal: a sign or text such as "12abc" fails the request.
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), h.length);
      if (e != std::errc() || q != value.data() + value.size()) {
        return Fail("bad Content-Length \"" + value + "\"");
      }
      h.hasLength = true;
    }
  }
  return h;
}

// Undoes chunked transfer coding as bytes arrive.
class ChunkDecoder {
 public:
  // Moves whole pieces of `raw` into `body`; true once the last chunk came.
  Result<bool> Feed(std::string& raw, std::string& body) {
    // left_ counts the bytes of the current chunk still to copy. needCRLF_ makes the CRLF after
    // each chunk's data get checked before the next size line. Running out of input returns false
    // and leaves a partial size line in raw for the next call.
    for (;;) {
      if (left_ == 0) {
        if (needCRLF_) {
          if (raw.size() < 2) return false;
          if (raw.compare(0, 2, "\r\n") != 0) return Fail("malformed chunked encoding");
          raw.erase(0, 2);
          needCRLF_ = false;
        }
        size_t eol = raw.find("\r\n");
        if (eol == std::string::npos) {
          // A size line that reaches 1024 bytes without its CRLF is refused rather than buffered
          // without end.
          if (raw.size() > 1024) return Fail("malformed chunked encoding");
          return false;
        }
        std::string_view line(raw.data(), eol);
        line = line.substr(0, line.find(';'));
        std::string sizeText = TrimSpace(line);
        size_t size = 0;
        // Hex after any extension is cut off: "1a;x" parses as 26.
        auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (sizeText.empty() || ec != std::errc() || p != sizeText.data() + sizeText.size()) {
          return Fail("malformed chunked encoding");
        }
        raw.erase(0, eol + 2);
        if (size == 0) return true;  // trailers are of no interest
        left_ = size;
      }
      if (raw.empty()) return false;
      // With 26 bytes left and 10 in raw, 10 are copied and left_ drops to 16. The next pass finds
      // raw empty and waits for more.
      size_t take = std::min(left_, raw.size());
      body.append(raw, 0, take);
      raw.erase(0, take);
      left_ -= take;
      if (left_ == 0) needCRLF_ = true;
    }
  }

 private:
  size_t left_ = 0;
  bool needCRLF_ = false;
};

}  // namespace

size_t FirstJSONValueSize(std::string_view s, bool atEnd) {
  size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i == s.size()) return 0;
  char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    // Brackets inside strings are ignored through inString and escaped. A top-level string ends at
    // its closing quote: for ` {"a":[1]}{` the result is 10, the leading space included.
    int depth = 0;
    bool inString = false, escaped = false;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (d == '\\') {
          escaped = true;
        } else if (d == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (d == '"') {
        inString = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Using "<= 0" means a stray closer at the start also ends the value: "]" gives 1.
        if (--depth <= 0) return i + 1;
      }
    }
    return 0;
  }
  // A bare literal or number ends at the first delimiter.
  for (; i < s.size(); ++i) {
    char d = s[i];
    if (IsJSONSpace(d) || d == ',' || d == ']' || d == '}' || d == '{' || d == '[' || d == '"') {
      return i;
    }
  }
  // Without atEnd, "12" might still grow to "123", so 0 asks for more bytes.
  return atEnd ? s.size() : 0;
}

Result<int> LoopbackStream(int port, std::string_view path, std::string_view bearer, const Token& tok,
                           Duration idle, const LoopbackConsumer& consume) {
  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  std::string url = "http://" + hostPort + std::string(path);
  // Every failure is wrapped with the request URL.
  auto opError = [&](const Error& cause) { return Fail(Wrap("Get \"" + url + "\"", cause)); };

  // A token without a deadline still bounds the dial and the write to one hour.
  auto conn = net::DialTCP(hostPort, tok.RemainingOr(std::chrono::hours(1)), tok);
  if (!conn) return opError(conn.error());
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + hostPort +
                    "\r\nUser-Agent: QuarloTun\r\nAccept: application/json\r\n";
  if (!bearer.empty()) req += "Authorization: Bearer " + std::string(bearer) + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (Error err = (*conn)->WriteAll(req, tok.RemainingOr(std::chrono::hours(1)), tok)) {
    return opError(err);
  }

  Reader rd(**conn, tok, idle);
  size_t headEnd;
  while ((headEnd = rd.buf.find("\r\n\r\n")) == std::string::npos) {
    if (rd.buf.size() > kHeaderLimit) return opError(Error("response headers too large"));
    auto got = rd.More();
    if (!got) return opError(got.error());
    if (!*got) return opError(Error("connection closed before the response headers"));
  }
  auto head = ParseHeaders(std::string_view(rd.buf).substr(0, headEnd));
  if (!head) return opError(head.error());
  // Drops the headers and the four bytes of the blank line, keeping any body bytes that came in
  // the same read.
  rd.buf.erase(0, headEnd + 4);
  // A non-2xx answer returns at once: the body is never read and consume is never called.
  if (head->status < 200 || head->status > 299) return head->status;

  ChunkDecoder chunks;
  std::string body;
  size_t left = head->length;  // of a body with a length
  for (;;) {
    bool ended = false;
    if (head->chunked) {
      auto last = chunks.Feed(rd.buf, body);
      if (!last) return opError(last.error());
      ended = *last;
    } else if (head->hasLength) {
      // Bytes beyond Content-Length are dropped by the clear below.
      size_t take = std::min(left, rd.buf.size());
      body.append(rd.buf, 0, take);
      rd.buf.clear();
      left -= take;
      ended = left == 0;
    } else {
      // With no framing, everything read is body, and ended stays false until the peer closes.
      body += rd.buf;
      rd.buf.clear();
    }
    // body persists across passes, so whatever the consumer leaves at its front is handed over
    // again with the next bytes.
    auto enough = consume(body, ended);
    if (!enough) return opError(enough.error());
    if (*enough || ended) return head->status;
    auto got = rd.More();
    if (!got) return opError(got.error());
    if (!*got) {
      // Without a length or chunks the body ends with the connection.
      if (head->chunked || head->hasLength) return opError(Error("unexpected EOF"));
      // An unframed body ends at EOF, so the consumer gets its one call with ended set here.
      auto last = consume(body, true);
      if (!last) return opError(last.error());
      return head->status;
    }
  }
}

Result<LoopbackResponse> LoopbackGet(int port, std::string_view path, std::string_view bearer,
                                     const Token& tok, size_t bodyLimit,
                                     const std::function<bool(std::string_view)>& enough) {
  LoopbackResponse out;
  // An idle limit of an hour leaves tok as the practical bound on each read.
  auto status = LoopbackStream(port, path, bearer, tok, std::chrono::hours(1),
                               [&](std::string& body, bool ended) -> Result<bool> {
                                 bool done = ended;
                                 // With bodyLimit 4096 and 5000 bytes decoded, the body is cut to
                                 // 4096 and the request stops.
                                 if (body.size() >= bodyLimit) {
                                   body.resize(bodyLimit);
                                   done = true;
                                 } else if (enough && enough(body)) {
                                   done = true;
                                 }
                                 // The body is moved out only on the call that ends reading.
                                 if (done) out.Body = std::move(body);
                                 return done;
                               });
  if (!status) return Fail(status.error());
  out.Status = *status;
  if (out.Status < 200 || out.Status > 299) out.Body.clear();
  return out;
}

}  // namespace quarlo::vpn::singbox
