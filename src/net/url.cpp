/*
 * Parses, prints and resolves URLs and query strings in the manner of Go's net/url. ParseURL cuts
 * the fragment at the first '#'; Parse then takes scheme, query, opaque part, authority and path
 * in that order. ParseAuthority splits user info from host, and ParseHost checks ports and
 * bracketed IPv6 literals through ParseAddrIs4. Escape and Unescape share ShouldEscape, whose Mode
 * picks the characters each part may carry bare. RawPath and RawFragment keep the written form
 * only when Escape would not reproduce it, and String prefers them while they still decode to the
 * same value; Values maps each query key to a list of values.
 */
#include "net/url.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace quarlo::net {
namespace {

// Which part of a URL a text is escaped for; each part lets different
// characters through unescaped.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check IsHex first; any other byte falls to the last line and gives a meaningless value.
unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// For example '/' stays bare in Path but becomes %2F in PathSegment, '&' is escaped only in
// QueryComponent, and '%' is escaped in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims, plus ':' and brackets because the host field carries
    // "[v6]:port", plus the few characters a host could never %-encode.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        // Host and Zone reach here for reserved characters outside their own list, such as '/',
        // '?' and '@', which end up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Fragment also lets these sub-delims through bare; anything not let through above is escaped.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Printable in the sense of Go's strconv.IsPrint, for the characters that
// matter in error texts (letters, marks, digits, punctuation and symbols
// print; spaces other than U+0020, controls and format characters do not).
bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Values whose low 16 bits are FFFE or FFFF, in any plane, do not print.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// A double-quoted literal the way Go's %q writes one.
std::string Quoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    // DecodeRune gives the byte length of the UTF-8 character at i, or 0 for an invalid sequence,
    // which is written byte by byte: a stray 0xFF byte becomes \xff.
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable characters keep their original UTF-8 bytes.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits;
          if (r < 0x80) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
          for (int d = digits - 1; d >= 0; --d) out += kHex[(r >> (4 * d)) & 15];
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quoted(s)); }

// Two passes. The first validates every escape and, for Host and Zone, every bare ASCII character,
// counting escapes in n. The second decodes and reads s[i+1] and s[i+2] unchecked, which relies on
// that validation.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      // A '%' needs two hex digits after it: "%zz", or "%4" at the end, fails, and the error
      // quotes up to three bytes from the '%'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may %-encode only non-ASCII bytes, except "%25" that opens an
      // IPv6 zone.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        // In a zone the decoded byte must be a space or a character a host may carry bare; "%25"
        // itself passes and decodes to the '%' that ParseIPv6 splits on.
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::Host)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      // '+' only changes in query components, where it decodes to a space.
      hasPlus = mode == Mode::QueryComponent;
      ++i;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Fail("invalid character " + Quoted(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  // With nothing to decode, the input is returned as a copy.
  if (n == 0 && !hasPlus) return std::string(s);

  std::string t;
  // Each three-byte escape shrinks to one byte: "a%20b" (5 bytes, n 1) reserves 3 and yields "a
  // b".
  t.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      t += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      t += mode == Mode::QueryComponent ? ' ' : '+';
    } else {
      t += c;
    }
  }
  return t;
}

// Escapes use uppercase hex, and in query components a space becomes '+' first, so "a b/c" gives
// "a+b%2Fc".
std::string Escape(std::string_view s, Mode mode) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      t += '+';
    } else if (ShouldEscape(c, mode)) {
      t += '%';
      t += kUpperHex[c >> 4];
      t += kUpperHex[c & 15];
    } else {
      t += ch;
    }
  }
  return t;
}

bool ContainsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Only ASCII controls count; bytes at or above 0x80 pass, so UTF-8 text is allowed.
    return c < ' ' || c == 0x7F;
  });
}

// Either empty or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  // ":" alone passes, so "host:" keeps an empty port, while ":80a" fails.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // '%' is allowed here so that escapes reach Unescape, which rejects malformed ones.
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%':
      // '@' is not allowed by the grammar, but "user:p@ss@host" is common
      // enough to accept: the last '@' ends the user info.
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// A path or fragment that needs no further escaping to be sent as is.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Reserved characters and '%' pass as already encoded; any other byte must be one ShouldEscape
    // leaves bare for the mode, so a space or a non-ASCII byte makes the text invalid.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

size_t Count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// ---- IP literals inside brackets: accepted exactly when they are IPv6 ----

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  // The message quotes the whole input, and `at` quotes the rest from where the problem starts.
  std::string text = "ParseAddr(" + Quoted(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quoted(at) + ")";
  return Error(std::move(text));
}

Error ParseIPv4Fields(std::string_view in, size_t off, size_t end) {
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digLen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 makes a leading zero.
      if (digLen == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digLen;
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      ++pos;
      val = 0;
      digLen = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  return Error();
}

// Validates without keeping a value. i counts bytes of the 16-byte address: each hex group adds 2
// and an embedded IPv4 tail adds 4, while ellipsis records the byte position of "::".
Error ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t z = s.find('%'); z != std::string_view::npos) {
    zone = s.substr(z + 1);
    s = s.substr(0, z);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address.
    if (s.empty()) return Error();
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      unsigned char c = static_cast<unsigned char>(s[off]);
      if (!IsHex(c)) break;
      acc = (acc << 4) + Unhex(c);
      // The check follows the shift, so a fifth hex digit in a group fails here.
      if (off > 3) return AddrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return AddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return AddrError(in, "each colon-separated field must have at least one digit", s);
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // s still starts at the IPv4's first digit, so its offset in `in` is the end of the address
      // part, before any zone, minus s's length.
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseIPv4Fields(in, end - s.size(), end)) return err;
      s = {};
      i += 4;
      break;
    }
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    // A colon right after a separator colon forms "::"; i is where the zero run goes.
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  // Fewer than 16 bytes is valid only with "::" to fill the rest, and a full 16 bytes leaves "::"
  // nothing to stand for, as in "1:2:3:4:5:6:7::8".
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return Error();
}

// Ok with true for IPv4, false for IPv6; an error for anything else.
Result<bool> ParseAddrIs4(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      if (Error err = ParseIPv4Fields(s, 0, s.size())) return Fail(err);
      return true;
    }
    if (c == ':') {
      if (Error err = ParseIPv6(s)) return Fail(err);
      return false;
    }
    if (c == '%') return Fail(AddrError(s, "missing IPv6 address"));
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

// ---- authority ----

// "host[:port]" from the authority, validated and unescaped.
Result<std::string> ParseHost(std::string_view scheme, std::string_view host) {
  // rfind finds the last '['; one anywhere but at the start is rejected.
  size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return Fail("invalid IP-literal");
  if (open == 0) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    // colonPort is whatever follows the last ']': "[::1]:80" gives ":80" and "[::1]" gives "".
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail("invalid port " + Quoted(colonPort) + " after host");
    }
    auto port = Unescape(colonPort, Mode::Host);
    if (!port) return Fail(port.error());
    std::string_view hostname = host.substr(1, close - 1);
    std::string unescaped;
    // "%25" opens an IPv6 zone, which may use escapes the address may not.
    if (size_t zone = hostname.find("%25"); zone != std::string_view::npos) {
      auto hostPart = Unescape(hostname.substr(0, zone), Mode::Host);
      if (!hostPart) return Fail(hostPart.error());
      auto zonePart = Unescape(hostname.substr(zone), Mode::Zone);
      if (!zonePart) return Fail(zonePart.error());
      // The zone part starts with "%25", which decodes to '%', so "[fe80::1%25en0]" becomes
      // "fe80::1%en0".
      unescaped = *hostPart + *zonePart;
    } else {
      auto all = Unescape(hostname, Mode::Host);
      if (!all) return Fail(all.error());
      unescaped = *all;
    }
    // Only an IPv6 address may stand in brackets.
    auto is4 = ParseAddrIs4(unescaped);
    if (!is4) return Fail(Wrap("invalid host", is4.error()));
    if (*is4) return Fail("invalid IP-literal");
    // The host keeps its brackets and port, so Host holds text such as "[::1]:80".
    return "[" + unescaped + "]" + *port;
  }
  // For example "h1:1,h2:2" under a non-web scheme checks ":2", while under http it checks
  // ":1,h2:2" and fails.
  if (size_t i = host.find(':'); i != std::string_view::npos) {
    size_t last = host.rfind(':');
    // Several colons: strict for web URLs, while other schemes (database
    // style "h1:1,h2:2" lists) read the port after the last one.
    if (last != i && scheme != "http" && scheme != "https") i = last;
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Fail("invalid port " + Quoted(colonPort) + " after host");
    }
  }
  // The port stays in the result; Host mode leaves ':' bare.
  return Unescape(host, Mode::Host);
}

Error ParseAuthority(URL& u, std::string_view authority) {
  // The last '@' splits, so "a@b@host" gives user info "a@b" and host "host".
  size_t at = authority.rfind('@');
  auto host = ParseHost(u.Scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  // The first ':' splits user from password, so a password may itself contain ':'.
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!user) return user.error();
  // HasUserInfo is set even for an empty user, as in "@host"; Password is set only when a ':'
  // appears.
  u.HasUserInfo = true;
  u.Username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    u.Password = std::move(*pass);
  }
  return Error();
}

// Path and, only when the written form differs from the default escaping,
// RawPath.
Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // "/a%20b" decodes to "/a b", which escapes back to the same text, so RawPath is cleared.
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so RawPath keeps "/a%2Fb".
  if (Escape(u.Path, Mode::Path) == p) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::string(p);
  }
  return Error();
}

// Works like SetPath for the fragment: RawFragment keeps the written form only when Escape would
// not reproduce it.
Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  if (Escape(u.Fragment, Mode::Fragment) == f) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return Error();
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a leading "scheme:" off. The scheme is [a-zA-Z][a-zA-Z0-9+.-]*;
// anything else means there is none.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means there is no scheme, and rest stays the whole input.
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return Error();
  }
  return Error();
}

Result<URL> Parse(std::string_view raw) {
  if (ContainsControl(raw)) return Fail("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = GetScheme(raw, u.Scheme, rest)) return Fail(err);
  // The scheme is kept lowercased, so "HTTP" becomes "http".
  u.Scheme = LowerASCII(u.Scheme);

  // A single trailing '?' sets ForceQuery so String writes it back; otherwise everything after the
  // first '?' is RawQuery, so "/p?a?b" keeps "a?b" and "/p?a?" keeps "a?".
  if (!rest.empty() && rest.back() == '?' && Count(rest, '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@y").
      u.Opaque = std::string(rest);
      return u;
    }
    // A relative path's first segment may not hold a colon: it would read
    // as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // For example "1a:b", which GetScheme does not take as a scheme because it starts with a
      // digit.
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  bool slashSlash = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool tripleSlash = rest.size() >= 3 && slashSlash && rest[2] == '/';
  if ((!u.Scheme.empty() || !tripleSlash) && slashSlash) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(u, authority)) return Fail(err);
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    // "http:/a" has a scheme and a rooted path but no "//"; OmitHost makes String print it without
    // "//".
    u.OmitHost = true;
  }
  if (Error err = SetPath(u, rest)) return Fail(err);
  return u;
}

Error ParseError(std::string_view input, const Error& cause) {
  // The wrapped error keeps `cause` and prefixes its text with the quoted input.
  return Error::Wrapped("parse " + Quoted(input) + ": " + cause.Text(), cause);
}

// Host and port split the way URLs do: only a numeric port counts, and the
// brackets of an IPv6 literal are dropped.
std::pair<std::string, std::string> SplitURLHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // Only a colon followed by digits or nothing splits, so "[::1]" keeps ":1]" in the host and
  // becomes "::1" once the brackets are dropped, and "h:abc" stays whole.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

// Applies the "." and ".." segments of `ref` to `base`.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  // First merges: a relative ref replaces everything after base's last '/'. Then dot segments
  // apply. Example: base "/a/b/c" with ref "../d" gives "/a/b/../d"; the loop builds "//a",
  // "//a/b", ".." cuts back to "//a", then "//a/d", and the final step cuts this to "/a/d".
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  std::string dst = "/";
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true, first = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      size_t i = std::string_view(dst).substr(1).rfind('/');
      dst.resize(i == std::string_view::npos ? 1 : i + 1);
      first = dst.size() == 1;
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." keeps a trailing slash, so "/a/b/.." ends as "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // A rooted path gives an empty first element, so dst starts "//" and one slash is dropped. A
  // relative one such as "a/c" comes out rooted as "/a/c".
  if (dst.size() > 1 && dst[1] == '/') return dst.substr(1);
  return dst;
}

}  // namespace

std::string Quote(std::string_view s) { return Quoted(s); }

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  // Only the first value is returned; a missing key or an empty list gives "".
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

// True for a key even when its list is empty.
bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string key, std::string value) {
  // Replaces every value of the key with this one.
  m_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(key);
  // nullptr for a missing key, so a caller can tell it from a key with an empty list.
  return it == m_.end() ? nullptr : &it->second;
}

// Each value gives one "key=value" pair, keys in the map's order and values in insertion order:
// key "a" with "1" and "2" gives "a=1&a=2". A key with an empty list writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw, Error* firstError) {
  Values v;
  Error err;
  // The same cap on pairs as common HTTP stacks, against hostile input.
  constexpr size_t kMaxParams = 10000;
  // Counted before parsing: 10000 '&' make 10001 pairs, over the cap, so nothing is parsed and
  // only the limit error is reported.
  if (Count(raw, '&') + 1 > kMaxParams) {
    if (firstError) *firstError = Error("number of URL query parameters exceeded limit");
    return v;
  }
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair with ';' is skipped and its error replaces err, while a decoding error below is kept
    // only if err is still empty; either way parsing goes on with the next pair.
    if (pair.find(';') != std::string_view::npos) {
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    // A pair without '=', such as "flag", maps to an empty value; "=x" gives an empty key.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    v.Add(std::move(*key), std::move(*value));
  }
  // firstError may be null; the parsed pairs are returned even when an error is set.
  if (firstError) *firstError = err;
  return v;
}

// ---- URL ----

std::string URL::Hostname() const { return SplitURLHostPort(Host).first; }

std::string URL::Port() const { return SplitURLHostPort(Host).second; }

std::string URL::EscapedPath() const {
  // RawPath is used only while it is valid encoding and still decodes to Path, so after Path alone
  // changes the output follows Path.
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::Path)) {
    auto p = Unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  // "*" stays bare, matching Parse's special case for "*".
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::Fragment)) {
    auto f = Unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::Fragment);
}

Values URL::Query() const { return ParseQuery(RawQuery); }

std::string URL::RequestURI() const {
  // Opaque is sent as is, and one starting "//" gets the scheme in front so it is not read as an
  // authority; an empty path becomes "/".
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  // The result starts as a copy of ref and takes the base's scheme when ref has none.
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUserInfo) {
    // An absolute reference or a network-path one: only its dot segments
    // are resolved. The path is validly escaped, so SetPath cannot fail.
    SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  auto dropAuthority = [](URL& x) {
    x.HasUserInfo = false;
    x.Username.clear();
    x.Password.reset();
    x.Host.clear();
    x.Path.clear();
  };
  // An opaque reference keeps its opaque part and drops host, user info and path.
  if (!ref.Opaque.empty()) {
    dropAuthority(url);
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // With an opaque base and an empty ref path, the base's opaque form is kept.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    dropAuthority(url);
    return url;
  }
  url.Host = Host;
  url.HasUserInfo = HasUserInfo;
  url.Username = Username;
  url.Password = Password;
  SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string URL::String() const {
  // Built in order: scheme, then either the opaque part or authority and escaped path, then query
  // and fragment.
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUserInfo) {
      if (!(OmitHost && Host.empty() && !HasUserInfo)) {
        // "//" appears only with something after it, so scheme "http" with empty host and path
        // prints just "http:".
        if (!Host.empty() || !Path.empty() || HasUserInfo) buf += "//";
        if (HasUserInfo) {
          buf += Escape(Username, Mode::UserPassword);
          if (Password) {
            buf += ':';
            buf += Escape(*Password, Mode::UserPassword);
          }
          buf += '@';
        }
        if (!Host.empty()) buf += Escape(Host, Mode::Host);
      }
    }
    std::string path = EscapedPath();
    // A path without a leading '/' after a host gets one, so Host "h" and Path "p" print "//h/p".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme: "./a:b".
      if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string_view::npos) {
        buf += "./";
      }
    }
    buf += path;
  }
  // ForceQuery writes a bare '?' even when RawQuery is empty.
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment is cut at the first '#' before Parse runs, so a '#' never reaches the path or
  // query.
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = Parse(u);
  if (!url) return Fail(ParseError(u, url.error()));
  // A trailing '#' alone leaves Fragment empty.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  // Fragment errors quote the whole input; errors from Parse quote only the part before '#'.
  if (Error err = SetFragment(*url, raw.substr(hash + 1))) return Fail(ParseError(raw, err));
  return url;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::QueryComponent); }

// Segment escaping also escapes '/', so "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::PathSegment); }

}  // namespace quarlo::net
