/*
 * Decides whether a request to a scheme, host and port goes through a proxy taken from the
 * environment, and which one. proxyFor picks the http or https setting by scheme, then useProxy
 * walks the comma-separated NO_PROXY list. entryMatches tries each entry as a CIDR range, then as
 * an address with an optional port, then as a domain suffix. Hosts are compared as text and never
 * resolved, so address and range entries match only hosts written as addresses.
 */
#include "probe/proxy.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "probe/url_parts.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace orvel::probe {

namespace {

// An unset or empty upper-case variable falls back to the lower-case one; a non-empty upper-case
// value wins.
std::string firstSet(const char* upper, const char* lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// IPv4 arrives mapped as ::ffff:a.b.c.d, so any 127.x.x.x address counts; among other addresses
// only ::1 does.
bool isLoopback(const store::IP16& ip) {
  const bool mapped =
      ip[10] == 0xff && ip[11] == 0xff &&
      std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t byte) { return byte == 0; });
  if (mapped) return ip[12] == 127;
  store::IP16 one{};
  one[15] = 1;
  return ip == one;
}

struct Range {
  store::IP16 network;
  int bits;  // prefix length over the 16-byte form
};

// "a.b.c.d/n" or "v6/n"; an IPv4 prefix counts from the start of the mapped form.
std::optional<Range> parseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = store::parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto digits = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  const bool isIPv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int limit = isIPv4 ? 32 : 128;
  if (bits < 0 || bits > limit) return std::nullopt;
  return Range{*ip, isIPv4 ? bits + 96 : bits};
}

bool contains(const Range& range, const store::IP16& ip) {
  // Bits are compared most significant first; zero bits matches every address.
  for (int bit = 0; bit < range.bits; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((range.network[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when the entry carries no port.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{entry.substr(1, close - 1), entry.substr(close + 2)};
  }
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;  // no port, or a bare IPv6 address
  }
  return std::pair{entry.substr(0, colon), entry.substr(colon + 1)};
}

bool entryMatches(std::string_view entry, std::string_view host, std::string_view port,
                  const std::optional<store::IP16>& hostIP) {
  if (const auto range = parseCIDR(entry)) return hostIP && contains(*range, *hostIP);

  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (const auto split = splitHostPort(entry)) {
    entryHost = split->first;
    entryPort = split->second;
    if (entryHost.empty()) return false;
  }
  // An entry like "host:" has an empty port and matches any port; ports compare as text, so "080"
  // is not "80".
  const bool portMatches = entryPort.empty() || entryPort == port;

  if (const auto entryIP = store::parseIP(entryHost)) {
    return hostIP && *entryIP == *hostIP && portMatches;
  }
  if (entryHost.empty()) return false;

  // "*.example.com" and ".example.com" match subdomains only; "example.com" also
  // matches itself.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  // Example: "*.example.com" becomes ".example.com" and matches "a.example.com" only;
  // "example.com" gets a leading dot for the suffix test and is also compared whole.
  const bool matchesItself = entryHost.front() != '.';
  std::string suffix = matchesItself ? "." : "";
  suffix += entryHost;
  const bool domainMatches =
      endsWith(host, suffix) || (matchesItself && host == std::string_view(suffix).substr(1));
  return domainMatches && portMatches;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  return ProxyEnvironment{firstSet("HTTP_PROXY", "http_proxy"),
                          firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

bool useProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  // These are checked before NO_PROXY is read, so no entry can send them through a proxy.
  if (host == "localhost") return false;
  const auto hostIP = store::parseIP(host);
  if (hostIP && isLoopback(*hostIP)) return false;

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Empty entries, from ",," or a trailing comma, are skipped; the host is expected in lower
    // case already.
    const std::string entry = lowerASCII(trimBlanks(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entryMatches(entry, host, port, hostIP)) return false;
  }
  return true;
}

std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  std::string_view configured;
  // Other schemes leave `configured` empty and go direct.
  if (scheme == "https") configured = env.httpsProxy;
  if (scheme == "http") configured = env.httpProxy;
  if (configured.empty() || !useProxy(env.noProxy, host, port)) return "";
  return std::string(configured);
}

}  // namespace orvel::probe
