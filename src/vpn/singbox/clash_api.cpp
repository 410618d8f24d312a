/*
 * Reads the engine's local control API and turns its JSON into rates, byte totals and delay
 * figures. "/connections" is fed byte by byte through ConnectionsTotalsScanner, a small state
 * machine that keeps only the text of four wanted top-level members; Totals() then converts them
 * with the same number rules as readInt64Field. "/traffic" objects are cut out of the stream one
 * at a time and decoded by DecodeTrafficRates, either once (readTrafficStatsViaClashAPI) or
 * continuously by TrafficStream, whose latest reading is shared under its mutex. The delay test
 * builds a request path and decodes the engine's status and body.
 */
#include "vpn/singbox/clash_api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "net/url.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/loopback_http.h"

namespace quarlo::vpn::singbox {
namespace {

// "/traffic" never ends; its first object is far smaller than this.
constexpr size_t kDelayBodyLimit = 4096;
// Upper bound for the timeout query value in DelayTestPath; a longer Duration is sent as 32767.
constexpr int64_t kDelayTimeoutMaxMs = 32767;

// Bounds the one-shot "/traffic" read in readTrafficStatsViaClashAPI, which only needs the first
// complete object.
constexpr size_t kTrafficBodyLimit = 64 * 1024;

// True once the body so far holds one complete JSON value; FirstJSONValueSize gives 0 while it
// does not, with false meaning the body has not ended yet.
bool CompleteFirstValue(std::string_view body) { return FirstJSONValueSize(body, false) > 0; }

// Only JSON's four white-space characters; other control bytes are not skipped.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A kept member value longer than this is not a number worth reading.
constexpr size_t kKeptValueLimit = 4096;
// key_ stops growing after 65 characters, so an overlong key can never equal a wanted name and its
// memory stays bounded.
constexpr size_t kKeyLimit = 64;

// Whole part of a finite float, held inside the int64 range.
std::optional<int64_t> TruncateToInt64(double f) {
  // inf and nan, which ParseFloat can produce from text, give nothing here.
  if (!std::isfinite(f)) return std::nullopt;
  f = std::trunc(f);
  // The literal rounds to 2^63 as a double, so every value at or above it clamps; for example 1e19
  // gives INT64_MAX, while -3.7 truncates to -3.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// Base 10, the whole text or nothing: "+5", " 5" and "9223372036854775808" (out of range) all fail
// here, the last then reaching ParseFloat through NumberText.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  // from_chars takes no leading '+', so one is dropped; the empty check that follows then rejects
  // both "" and "+".
  if (HasPrefix(s, "+")) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number's text: whole numbers exactly, anything else through a float.
std::optional<int64_t> NumberText(std::string_view text) {
  // "12.9" fails the integer parse at '.', parses as 12.9 and truncates to 12; "1e3" gives 1000.
  if (auto v = ParseInt64(text)) return v;
  if (auto f = ParseFloat(text)) return TruncateToInt64(*f);
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> readInt64Field(const nlohmann::json& members, std::string_view name) {
  if (!members.is_object()) return std::nullopt;
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  const nlohmann::json& v = *it;
  // nlohmann stores parsed non-negative integers as unsigned, so signed ones are taken here and
  // unsigned ones just below, where anything above INT64_MAX clamps to it.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::numeric_limits<int64_t>::max();
  }
  if (v.is_number_float()) return TruncateToInt64(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Text that fails the grammar is still tried trimmed as a float: " 42 " gives 42 and "+5"
    // gives 5.
    if (IsJSONNumber(s)) return NumberText(s);
    if (auto f = ParseFloat(TrimSpace(s))) return TruncateToInt64(*f);
  }
  return std::nullopt;
}

// Text that does not parse to an object, a bad parse included, gives nothing.
std::optional<ClashRates> DecodeTrafficRates(std::string_view objectText) {
  nlohmann::json v = ParseJSON(objectText);
  if (!v.is_object()) return std::nullopt;
  // A member of the wrong type spoils the whole object.
  auto member = [&](const char* name, std::optional<double>& out) {
    auto it = v.find(name);
    // A null member counts as absent, so its alternative name is used instead.
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  std::optional<double> up, down, upload, download;
  if (!member("up", up) || !member("down", down) || !member("upload", upload) || !member("download", download)) {
    return std::nullopt;
  }
  auto pick = [](const std::optional<double>& a, const std::optional<double>& b) {
    // The primary name wins even when it holds 0; {"up":-3,"upload":5} reports -1, because the
    // upload member is not consulted once up is present.
    double r = a ? *a : b ? *b : -1;
    return std::isfinite(r) && r >= 0 ? r : -1;
  };
  return ClashRates{pick(up, upload), pick(down, download)};
}

// Bytes after the object has ended or both totals are found are not counted in BytesSeen.
Result<bool> ConnectionsTotalsScanner::Feed(std::string_view data) {
  for (char c : data) {
    if (st_ == State::done) return true;
    ++seen_;
    bool consumed = false;
    while (!consumed) {
      // Step clears consumed when a primitive value ends on a delimiter, so the same character
      // runs again through afterValue.
      if (Error err = Step(c, consumed)) return Fail(err);
    }
    if (uploadTotal_ && downloadTotal_) st_ = State::done;
  }
  return st_ == State::done;
}

// Only top-level members are looked at; nested values are skipped by counting brackets, with
// strings tracked so brackets inside them do not count.
Error ConnectionsTotalsScanner::Step(char c, bool& consumed) {
  consumed = true;
  // A raw NUL is no part of any JSON text.
  if (c == '\0') return Error("invalid /connections answer: NUL byte");
  auto keep = [&] {
    if (!keep_) return;
    if (value_.size() >= kKeptValueLimit) {
      keep_ = false;  // far too long for a number: not reported
      value_.clear();
      return;
    }
    value_ += c;
  };
  switch (st_) {
    case State::start:
      if (IsSpace(c)) return {};
      if (c != '{') return Error("invalid /connections answer: not an object");
      st_ = State::beforeKey;
      return {};
    case State::beforeKey:
      if (IsSpace(c)) return {};
      if (c == '}') {
        st_ = State::done;
        return {};
      }
      if (c != '"') return Error("invalid /connections answer: member name expected");
      key_.clear();
      keyEscape_ = false;
      st_ = State::inKey;
      return {};
    case State::inKey:
      // The escaped character is still stored, so a key written with escapes never matches a
      // wanted name.
      if (keyEscape_) {
        keyEscape_ = false;
      } else if (c == '\\') {
        keyEscape_ = true;
      } else if (c == '"') {
        st_ = State::afterKey;
        return {};
      }
      if (key_.size() <= kKeyLimit) key_ += c;
      return {};
    case State::afterKey:
      if (IsSpace(c)) return {};
      if (c != ':') return Error("invalid /connections answer: ':' expected");
      // Decided at the colon, from the key just read; only these four values are ever copied into
      // value_.
      keep_ = key_ == "uploadTotal" || key_ == "downloadTotal" || key_ == "upload" || key_ == "download";
      value_.clear();
      st_ = State::beforeValue;
      return {};
    case State::beforeValue:
      if (IsSpace(c)) return {};
      if (c == '}' || c == ']' || c == ',' || c == ':') return Error("invalid /connections answer: value expected");
      depth_ = 0;
      valueString_ = valueEscape_ = primitive_ = false;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        valueString_ = true;
      } else {
        primitive_ = true;
      }
      // The opening character is kept too, so a string value is kept with its quotes and later
      // parses as a JSON string.
      keep();
      st_ = State::inValue;
      return {};
    case State::inValue:
      if (primitive_) {
        if (IsSpace(c) || c == ',' || c == '}' || c == ']') {
          FinishValue();
          consumed = false;  // the delimiter belongs to the object
          return {};
        }
        keep();
        return {};
      }
      keep();
      if (valueString_) {
        if (valueEscape_) {
          valueEscape_ = false;
        } else if (c == '\\') {
          valueEscape_ = true;
        } else if (c == '"') {
          valueString_ = false;
          // A string at depth 0 is the whole member value; inside a container it only toggles
          // string mode.
          if (depth_ == 0) FinishValue();
        }
        return {};
      }
      if (c == '"') {
        valueString_ = true;
      } else if (c == '{' || c == '[') {
        // The object itself is one level.
        if (++depth_ + 1 > kJSONMaxDepth) return Error("invalid /connections answer: nested too deeply");
      } else if (c == '}' || c == ']') {
        // The closing bracket that brings depth back to 0 ends the value; it has already been
        // kept.
        if (--depth_ == 0) FinishValue();
      }
      return {};
    case State::afterValue:
      if (IsSpace(c)) return {};
      if (c == ',') {
        st_ = State::beforeKey;
        return {};
      }
      if (c == '}') {
        st_ = State::done;
        return {};
      }
      return Error("invalid /connections answer: ',' or '}' expected");
    case State::done:
      return {};
  }
  return {};
}

// key_ still names the member here, since it changes only after the next comma; because keep_ is
// set for four names only, the last branch is reached only for "download".
void ConnectionsTotalsScanner::FinishValue() {
  st_ = State::afterValue;
  if (!keep_) return;
  keep_ = false;
  std::optional<std::string>* slot = key_ == "uploadTotal"     ? &uploadTotal_
                                     : key_ == "downloadTotal" ? &downloadTotal_
                                     : key_ == "upload"        ? &upload_
                                                               : &download_;
  *slot = std::move(value_);
  value_.clear();
}

ClashTotals ConnectionsTotalsScanner::Totals() const {
  // The kept text is wrapped as member "v" so readInt64Field's number rules apply; text that does
  // not parse gives nothing.
  auto read = [](const std::optional<std::string>& text) -> std::optional<int64_t> {
    if (!text) return std::nullopt;
    nlohmann::json v = ParseJSON(*text);
    if (v.is_discarded()) return std::nullopt;
    nlohmann::json members = nlohmann::json::object();
    members["v"] = std::move(v);
    return readInt64Field(members, "v");
  };
  auto total = [&](const std::optional<std::string>& primary, const std::optional<std::string>& alternative) {
    if (auto v = read(primary)) return *v;
    // The alternative counts only above 0: with no "uploadTotal" and "upload": 0 the total stays
    // -1.
    if (auto v = read(alternative); v && *v > 0) return *v;
    return int64_t{-1};
  };
  return ClashTotals{total(uploadTotal_, upload_), total(downloadTotal_, download_)};
}

Result<ClashTotals> ReadConnectionTotals(int port, const ClashReadOptions& opts) {
  const std::string& secret = opts.Secret ? *opts.Secret : ClashAPISecret();
  Token tok = Token::WithTimeout(opts.Cancel, opts.RequestTimeout);
  ConnectionsTotalsScanner scan;
  auto status = LoopbackStream(port, "/connections", secret, tok, opts.RequestTimeout,
                               [&](std::string& body, bool ended) -> Result<bool> {
                                 auto done = scan.Feed(body);
                                 // Each piece is consumed and dropped, so memory does not grow
                                 // with the connection list; only the scanner's own state carries
                                 // over.
                                 body.clear();
                                 if (!done) return Fail(done.error());
                                 if (*done) return true;
                                 if (scan.BytesSeen() >= kConnectionsBodyLimit) {
                                   return Fail("no totals in the first " + std::to_string(kConnectionsBodyLimit) +
                                               " bytes of /connections");
                                 }
                                 if (ended) return Fail("invalid /connections answer: unexpected end");
                                 return false;
                               });
  if (!status) return Fail(status.error());
  // A non-2xx status fails even when the body held totals.
  if (*status < 200 || *status > 299) return Fail("/connections answered status " + std::to_string(*status));
  return scan.Totals();
}

TrafficStream::TrafficStream(int port, std::string secret, Token stop, Duration idle, Duration reopenDelay)
    : port_(port), secret_(std::move(secret)), stop_(std::move(stop)), idle_(idle), reopenDelay_(reopenDelay) {}

// A copy taken under the lock, so readers never see rates and count from different objects.
TrafficStream::Reading TrafficStream::Latest() const {
  std::lock_guard lock(mu);
  return latest_;
}

// ReadOnce's error is not kept; the loop ends only when the stop token ends, checked before each
// read and during the pause.
void TrafficStream::Run() {
  while (!stop_.Done()) {
    ReadOnce();
    // A stream that broke is opened again after a pause.
    if (stop_.Sleep(reopenDelay_)) return;
  }
}

Error TrafficStream::ReadOnce() {
  // The engine sends one small object a second; anything this large without
  // a complete object is no such stream.
  constexpr size_t kPendingLimit = 64 * 1024;
  auto status = LoopbackStream(port_, "/traffic", secret_, stop_, idle_,
                               [&](std::string& body, bool ended) -> Result<bool> {
                                 for (;;) {
                                   // Passing `ended` lets the final value be taken when the stream
                                   // closes; 0 means no complete value is waiting yet.
                                   size_t n = FirstJSONValueSize(body, ended);
                                   if (n == 0) break;
                                   auto rates = DecodeTrafficRates(std::string_view(body).substr(0, n));
                                   // An undecodable object is still erased, so it cannot block
                                   // those behind it, but it does not raise the count.
                                   body.erase(0, n);
                                   if (!rates) continue;
                                   std::lock_guard lock(mu);
                                   latest_.Rates = *rates;
                                   ++latest_.Objects;
                                 }
                                 // Checked after every complete object has been taken, so only an
                                 // unfinished remainder over 64 KiB fails the read.
                                 if (body.size() > kPendingLimit) return Fail("invalid /traffic stream");
                                 return ended;
                               });
  if (!status) return status.error();
  if (*status < 200 || *status > 299) return Error("/traffic answered status " + std::to_string(*status));
  return {};
}

std::string DelayTestPath(std::string_view outbound, std::string_view url, Duration timeout) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Example: 5 s gives 5000, 0 or a negative timeout gives 1, and 60 s gives 32767.
  ms = std::clamp<int64_t>(ms, 1, kDelayTimeoutMaxMs);
  return "/proxies/" + net::PathEscape(outbound) + "/delay?url=" + net::QueryEscape(url) +
         "&timeout=" + std::to_string(ms);
}

Result<int64_t> DecodeDelayAnswer(int status, std::string_view body) {
  // 503 and 504 are tested before the general 2xx check so their errors say failure or timeout.
  if (status == 503) return Fail("the engine's delay test failed (status 503)");
  if (status == 504) return Fail("the engine's delay test timed out (status 504)");
  if (status < 200 || status > 299) return Fail("the engine's delay test answered status " + std::to_string(status));
  nlohmann::json v = ParseJSON(body);
  if (v.is_object()) {
    auto it = v.find("delay");
    // The delay must be a whole JSON number above 0; 0, a fraction or a string is refused.
    if (it != v.end() && it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  }
  return Fail("invalid delay test answer");
}

Result<int64_t> TestOutboundDelay(int port, std::string_view outbound, std::string_view url, Duration timeout,
                                  const ClashReadOptions& opts) {
  const std::string& secret = opts.Secret ? *opts.Secret : ClashAPISecret();
  // The token ends the request after RequestTimeout or when Cancel ends, whichever comes first.
  Token tok = Token::WithTimeout(opts.Cancel, opts.RequestTimeout);
  auto r = LoopbackGet(port, DelayTestPath(outbound, url, timeout), secret, tok, kDelayBodyLimit);
  if (!r) return Fail(Wrap("delay test", r.error()));
  return DecodeDelayAnswer(r->Status, r->Body);
}

Result<ClashTrafficStats> readTrafficStatsViaClashAPI(int port, const ClashReadOptions& opts) {
  ClashTrafficStats s;
  const std::string& secret = opts.Secret ? *opts.Secret : ClashAPISecret();
  {
    Token tok = Token::WithTimeout(opts.Cancel, opts.RequestTimeout);
    auto r = LoopbackGet(port, "/traffic", secret, tok, kTrafficBodyLimit, CompleteFirstValue);
    // A failed or non-2xx "/traffic" read is not an error here; the rates simply stay -1 and the
    // totals are still read.
    if (r && r->Status >= 200 && r->Status <= 299) {
      // With no complete value n is 0, the empty text fails to decode and the rates stay -1.
      size_t n = FirstJSONValueSize(r->Body, true);
      if (auto rates = DecodeTrafficRates(std::string_view(r->Body).substr(0, n))) {
        s.UploadBytesPerSec = rates->Up;
        s.DownloadBytesPerSec = rates->Down;
      }
    }
  }
  if (auto totals = ReadConnectionTotals(port, opts)) {
    s.TotalUploadBytes = totals->Upload;
    s.TotalDownloadBytes = totals->Download;
  }
  // Fails only when all four figures are missing; one reported figure is enough to return the rest
  // as -1.
  if (s.AllMissing()) return Fail("clash api stats unavailable");
  return s;
}

Result<ClashTrafficStats> safeReadTrafficStatsViaClashAPI(int port, const ClashReadOptions& opts) {
  // Exceptions from the read or its JSON handling come back as an error instead of leaving this
  // function.
  try {
    return readTrafficStatsViaClashAPI(port, opts);
  } catch (const std::exception& e) {
    return Fail(std::string("clash api stats panic recovered: ") + e.what());
  } catch (...) {
    return Fail("clash api stats panic recovered: unknown fault");
  }
}

}  // namespace quarlo::vpn::singbox
