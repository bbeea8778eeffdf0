/*
 * Checks that a URL names a public http(s) host, working on text alone with no lookups or shared
 * state. parseURL splits the raw string into lower-cased scheme, a user-information flag and the
 * decoded host. It rejects control characters, bad escapes, bad host characters and non-digit
 * ports. parseIP turns a host literal into 16-byte form, with IPv4 stored as its mapped address,
 * and isPublicIP classifies that form. validatePublicHTTPURL chains these in order: parse, scheme,
 * user information, localhost names, then non-public IP literals.
 */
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

// Texts returned by validatePublicHTTPURL; a parse failure, an empty host and a non-http scheme
// all give kNotAbsolute.
constexpr std::string_view kNotAbsolute = "URL must be an absolute http or https URL";
constexpr std::string_view kUserInfo = "URL must not contain user information";
constexpr std::string_view kLocalhost = "localhost targets are not allowed";
constexpr std::string_view kPrivate = "private or local IP targets are not allowed";

bool isAlpha(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}
bool isDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

char lower(char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

// Run over the whole raw string before any splitting, so a tab, newline or DEL anywhere fails the
// URL.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return code < 0x20 || code == 0x7f;
  });
}

// Every '%' starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view text) {
  return percentDecode(text).has_value();
}

bool isUnreserved(char byte) {
  return isAlpha(byte) || isDigit(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool isSubDelim(char byte) {
  return std::string_view("!$&'()*+,;=").find(byte) != std::string_view::npos;
}

// A registered name: unreserved characters, sub-delimiters and percent escapes, plus raw
// non-ASCII bytes so internationalised names pass through. An escape may not stand for
// an ASCII byte other than '%' itself: "%6cocalhost" would otherwise be a way to spell
// a name the policy refuses. Returns the decoded name, or nothing when malformed.
std::optional<std::string> decodeRegName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char character = text[i];
    if (character == '%') {
      const auto byte = percentByte(text, i);
      // "%C3" is kept as byte 0xC3, while an escape of an ASCII letter such as 0x41 fails the
      // host; i += 2 plus the loop's ++i steps past '%' and both digits.
      if (!byte || (*byte < 0x80 && *byte != '%')) return std::nullopt;
      out += static_cast<char>(*byte);
      i += 2;
    } else if (isUnreserved(character) || isSubDelim(character) ||
               static_cast<unsigned char>(character) >= 0x80) {
      out += character;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Any run of digits passes, including none, so "host:" parses like "host"; no numeric range is
// checked.
bool validPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::optional<detail::URLParts> detail::parseURL(std::string_view raw) {
  if (hasControl(raw)) return std::nullopt;

  // The fragment is cut first so a '?', '/' or '@' inside it is never read as query, path or user
  // information.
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
  for (char letter : rest.substr(0, colon)) parts.scheme += lower(letter);
  rest = rest.substr(colon + 1);

  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    if (!validEscapes(rest.substr(question + 1))) return std::nullopt;
    rest = rest.substr(0, question);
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
    // The first ':' starts the port, so "a:b:c" leaves port "b:c", which validPort refuses.
    if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      port = authority.substr(portColon + 1);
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

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < text.size() && n < 3 && isDigit(text[n])) value = value * 10 + (text[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    if (n < text.size() && isDigit(text[n])) return std::nullopt;  // a fourth digit
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// RFC 4291 text form: eight groups of 1 to 4 hex digits, one "::" for a run of zero
// groups, and an optional dotted IPv4 address in place of the last two groups.
std::optional<IP16> parseIPv6(std::string_view text) {
  // Bytes fill from index 0 at j; ellipsis holds the byte index where "::" stood, or -1 when there
  // is none.
  IP16 ip{};
  int ellipsis = -1;
  int j = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return ip;
  }
  while (j < 16) {
    std::size_t n = 0;
    unsigned group = 0;
    // Up to five digits are read so an over-long group reaches the n > 4 check instead of being
    // split.
    while (n < text.size() && n < 5 && hexValue(text[n]) >= 0) {
      group = group * 16 + static_cast<unsigned>(hexValue(text[n]));
      ++n;
    }
    // A '.' after the digits means a dotted IPv4 tail; parseIPv4 re-reads those digits and needs j
    // ≤ 12 so its four bytes fit.
    if (n < text.size() && text[n] == '.') {
      if (j > 12) return std::nullopt;
      const auto ipv4 = parseIPv4(text);
      if (!ipv4) return std::nullopt;
      std::copy(ipv4->begin(), ipv4->end(), ip.begin() + j);
      j += 4;
      text = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    ip[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(group >> 8);
    ip[static_cast<std::size_t>(j + 1)] = static_cast<std::uint8_t>(group & 0xff);
    j += 2;
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text[0] != ':') return std::nullopt;
    text.remove_prefix(1);
    // This is the second ':' of "::"; a second "::" fails, and "1::" ends here.
    if (text.starts_with(':')) {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      text.remove_prefix(1);
      if (text.empty()) break;
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  if (!text.empty()) return std::nullopt;
  // Groups read after "::" move to the end and the gap is zeroed. For "1::2", j = 4, ellipsis = 2,
  // tail = 2: bytes 2–3 move to 14–15 and bytes 2–13 become 0. Copying from the high end keeps
  // overlapping sources intact.
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int tail = j - ellipsis;
    for (int i = tail - 1; i >= 0; --i) {
      ip[static_cast<std::size_t>(16 - tail + i)] = ip[static_cast<std::size_t>(ellipsis + i)];
    }
    for (int i = ellipsis; i < 16 - tail; ++i) ip[static_cast<std::size_t>(i)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<IP16> parseIP(std::string_view text) {
  // Any ':' selects IPv6; otherwise the IPv4 bytes go to 12–15 behind 0xff 0xff at 10–11.
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  const auto ipv4 = parseIPv4(text);
  if (!ipv4) return std::nullopt;
  IP16 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::copy(ipv4->begin(), ipv4->end(), ip.begin() + 12);
  return ip;
}

bool isPublicIP(const IP16& address) {
  const bool mapped = std::all_of(address.begin(), address.begin() + 10,
                                  [](std::uint8_t byte) { return byte == 0; }) &&
                      address[10] == 0xff && address[11] == 0xff;
  if (mapped) {
    const std::uint8_t first = address[12], second = address[13], third = address[14],
                       fourth = address[15];
    const bool loopback = first == 127;
    // (second & 0xf0) == 16 matches 172.16 through 172.31.
    const bool privateNet =
        first == 10 || (first == 172 && (second & 0xf0) == 16) || (first == 192 && second == 168);
    const bool linkLocal = first == 169 && second == 254;
    const bool linkLocalMulticast = first == 224 && second == 0 && third == 0;
    const bool unspecified = first == 0 && second == 0 && third == 0 && fourth == 0;
    const bool multicast = first >= 224 && first <= 239;
    return !(loopback || privateNet || linkLocal || linkLocalMulticast || unspecified || multicast);
  }
  // With the first fifteen bytes zero, ::1 counts as loopback and :: as unspecified.
  const bool zeroPrefix = std::all_of(address.begin(), address.begin() + 15,
                                      [](std::uint8_t byte) { return byte == 0; });
  const bool loopback = zeroPrefix && address[15] == 1;
  // These checks cover fc00::/7 (unique local), fe80::/10 (link-local) and ff00::/8 (multicast).
  const bool privateNet = (address[0] & 0xfe) == 0xfc;
  const bool linkLocal = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
  const bool linkLocalMulticast = address[0] == 0xff && (address[1] & 0x0f) == 0x02;
  const bool unspecified = zeroPrefix && address[15] == 0;
  const bool multicast = address[0] == 0xff;
  return !(loopback || privateNet || linkLocal || linkLocalMulticast || unspecified || multicast);
}

Status validatePublicHTTPURL(std::string_view raw) {
  const auto url = detail::parseURL(raw);
  if (!url || url->hostName.empty()) return fail(std::string(kNotAbsolute));
  if (url->scheme != "http" && url->scheme != "https") return fail(std::string(kNotAbsolute));
  if (url->hasUserInfo) return fail(std::string(kUserInfo));

  std::string host = url->hostName;
  // A trailing dot and upper case are dropped so "LOCALHOST." and "x.Localhost" both match; the
  // host was already decoded, and ASCII escapes never reach here.
  if (host.ends_with('.')) host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(), lower);
  if (host == "localhost" || host.ends_with(".localhost")) return fail(std::string(kLocalhost));

  // Only hosts that parseIP reads as a literal are classified; any other name passes this check.
  if (const auto ip = parseIP(host); ip && !isPublicIP(*ip)) return fail(std::string(kPrivate));
  return {};
}

}  // namespace orvel::store
