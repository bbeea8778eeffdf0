#include "store/url_policy.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "util/text.hpp"

// The URL policy looks at text only. It needs the scheme, whether user information is
// present and the host, so the parser below extracts those and otherwise only checks
// what makes a URL malformed: control characters, bad percent escapes, host characters
// and the port.

namespace orvel::store {

namespace {

constexpr std::string_view kNotAbsolute = "URL must be an absolute http or https URL";
constexpr std::string_view kUserInfo = "URL must not contain user information";
constexpr std::string_view kLocalhost = "localhost targets are not allowed";
constexpr std::string_view kPrivate = "private or local IP targets are not allowed";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Every '%' starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  return percentDecode(s).has_value();
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A registered name: unreserved characters, sub-delimiters and percent escapes, plus raw
// non-ASCII bytes so internationalised names pass through. An escape may not stand for
// an ASCII byte other than '%' itself: "%6cocalhost" would otherwise be a way to spell
// a name the policy refuses. Returns the decoded name, or nothing when malformed.
std::optional<std::string> decodeRegName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const auto byte = percentByte(s, i);
      if (!byte || (*byte < 0x80 && *byte != '%')) return std::nullopt;
      out += static_cast<char>(*byte);
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool validPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::optional<detail::URLParts> detail::parseURL(std::string_view raw) {
  if (hasControl(raw)) return std::nullopt;

  std::string_view rest = raw;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  URLParts parts;
  if (rest.empty() || !isAlpha(rest[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < rest.size() && (isAlpha(rest[colon]) || isDigit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  for (char c : rest.substr(0, colon)) parts.scheme += lower(c);
  rest = rest.substr(colon + 1);

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    if (!validEscapes(rest.substr(q + 1))) return std::nullopt;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    if (!validEscapes(rest.substr(slash))) return std::nullopt;
  }

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserInfo = true;
    if (!validEscapes(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    // An IP-literal holds an IPv6 address; zones and IPvFuture forms are not part of
    // the generic syntax and name nothing we could probe.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (literal.find(':') == std::string_view::npos || !parseIP(literal)) return std::nullopt;
    parts.hostName = std::string(literal);
  } else {
    std::string_view host = authority;
    if (const auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    auto decoded = decodeRegName(host);
    if (!decoded) return std::nullopt;
    parts.hostName = std::move(*decoded);
  }
  if (!validPort(port)) return std::nullopt;
  return parts;
}

namespace {

// ---- IP literals

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    if (n < s.size() && isDigit(s[n])) return std::nullopt;  // a fourth digit
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// RFC 4291 text form: eight groups of 1 to 4 hex digits, one "::" for a run of zero
// groups, and an optional dotted IPv4 address in place of the last two groups.
std::optional<IP16> parseIPv6(std::string_view s) {
  IP16 ip{};
  int ellipsis = -1;
  int j = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (j < 16) {
    std::size_t n = 0;
    unsigned group = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) {
      group = group * 16 + static_cast<unsigned>(hexValue(s[n]));
      ++n;
    }
    if (n < s.size() && s[n] == '.') {
      if (j > 12) return std::nullopt;
      const auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + j);
      j += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    ip[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(group >> 8);
    ip[static_cast<std::size_t>(j + 1)] = static_cast<std::uint8_t>(group & 0xff);
    j += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (s.starts_with(':')) {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int tail = j - ellipsis;
    for (int k = tail - 1; k >= 0; --k) {
      ip[static_cast<std::size_t>(16 - tail + k)] = ip[static_cast<std::size_t>(ellipsis + k)];
    }
    for (int k = ellipsis; k < 16 - tail; ++k) ip[static_cast<std::size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<IP16> parseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  const auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  IP16 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(v4->begin(), v4->end(), ip.begin() + 12);
  return ip;
}

bool isPublicIP(const IP16& a) {
  const bool v4 = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  a[10] == 0xff && a[11] == 0xff;
  if (v4) {
    const std::uint8_t b0 = a[12], b1 = a[13], b2 = a[14], b3 = a[15];
    const bool loopback = b0 == 127;
    const bool privateNet =
        b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168);
    const bool linkLocal = b0 == 169 && b1 == 254;
    const bool linkLocalMulticast = b0 == 224 && b1 == 0 && b2 == 0;
    const bool unspecified = b0 == 0 && b1 == 0 && b2 == 0 && b3 == 0;
    const bool multicast = b0 >= 224 && b0 <= 239;
    return !(loopback || privateNet || linkLocal || linkLocalMulticast || unspecified || multicast);
  }
  const bool zeroPrefix =
      std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  const bool loopback = zeroPrefix && a[15] == 1;
  const bool privateNet = (a[0] & 0xfe) == 0xfc;
  const bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool linkLocalMulticast = a[0] == 0xff && (a[1] & 0x0f) == 0x02;
  const bool unspecified = zeroPrefix && a[15] == 0;
  const bool multicast = a[0] == 0xff;
  return !(loopback || privateNet || linkLocal || linkLocalMulticast || unspecified || multicast);
}

Status validatePublicHTTPURL(std::string_view raw) {
  const auto url = detail::parseURL(raw);
  if (!url || url->hostName.empty()) return fail(std::string(kNotAbsolute));
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string(kNotAbsolute));
  if (url->hasUserInfo) return fail(std::string(kUserInfo));

  std::string host = url->hostName;
  if (host.ends_with('.')) host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(), lower);
  if (host == "localhost" || host.ends_with(".localhost")) return fail(std::string(kLocalhost));

  if (const auto ip = parseIP(host); ip && !isPublicIP(*ip)) return fail(std::string(kPrivate));
  return {};
}

}  // namespace orvel::store
