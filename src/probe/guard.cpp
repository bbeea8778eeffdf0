/*
 * Turns host names into vetted 16-byte addresses for the dial guard. resolveHost looks a name up
 * with the system resolver, and ipLiteral parses an IP literal instead. Both IPv4 and IPv6
 * addresses are stored as IPv6, with IPv4 in its mapped form. vetAddresses then rejects the set if
 * any address fails store::isPublicIP. pinEntry writes the surviving addresses as one
 * CURLOPT_RESOLVE entry. socketAddress converts a raw sockaddr into the same form, so an address
 * can be checked again when a socket is about to open.
 */
#include "probe/guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "probe/url_parts.hpp"
#include "util/text.hpp"

namespace orvel::probe {

bool publicIP(const store::IP16& address) {
  return store::isPublicIP(address);
}

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// IPv4 becomes ::ffff:a.b.c.d: bytes 0–9 zero, bytes 10–11 0xff and the last four the address as
// stored in in_addr. This is the shape isMappedV4 tests for.
store::IP16 mapped(const in_addr& ipv4) {
  store::IP16 out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &ipv4, 4);
  return out;
}

store::IP16 fromV6(const in6_addr& ipv6) {
  store::IP16 out{};
  std::memcpy(out.data(), &ipv6, 16);
  return out;
}

bool isMappedV4(const store::IP16& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](std::uint8_t byte) { return byte == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

// With EAI_SYSTEM the real reason is in errno, so it must be read before any other call can change
// it. EAI_NONAME and EAI_NODATA share the same "no such host" text as an empty result.
std::string resolverReason(int code) {
  if (code == EAI_SYSTEM) return lowerASCII(std::strerror(errno));
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  return lowerFirst(gai_strerror(code));
}

}  // namespace

Result<std::vector<store::IP16>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* raw = nullptr;
  const int code = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (code != 0) return fail("lookup " + host + ": " + resolverReason(code));

  std::vector<store::IP16> addresses;
  // Addresses are kept in order of first appearance, and repeats are dropped. Entries of other
  // families are skipped, and if that leaves none, the lookup fails below.
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const auto address = socketAddress(entry->ai_addr);
    if (!address) continue;
    if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  if (addresses.empty()) return fail("lookup " + host + ": no such host");
  return addresses;
}

std::optional<store::IP16> ipLiteral(std::string_view host) {
  return store::parseIP(host);
}

std::string refusal(std::string_view host) {
  return "target " + std::string(host) + " resolved to a private or local address";
}

Status vetAddresses(std::string_view host, const std::vector<store::IP16>& addresses) {
  // One non-public address fails the whole set, because the pin entry hands libcurl every address
  // in it.
  for (const auto& address : addresses) {
    if (!publicIP(address)) return fail(refusal(host));
  }
  return {};
}

std::string formatIP(const store::IP16& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(address)) {
    in_addr ipv4{};
    std::memcpy(&ipv4, address.data() + 12, 4);
    inet_ntop(AF_INET, &ipv4, text, sizeof text);
  } else {
    in6_addr ipv6{};
    std::memcpy(&ipv6, address.data(), 16);
    inet_ntop(AF_INET6, &ipv6, text, sizeof text);
  }
  return text;
}

std::string pinEntry(std::string_view host, std::string_view port,
                     const std::vector<store::IP16>& addresses) {
  // "+": the entry ages out of libcurl's name cache like a looked-up one (every hop pins
  // again right before its transfer), instead of staying for the life of the process
  // for every host a target ever redirected to.
  std::string entry = "+";
  entry += host;
  entry += ':';
  entry += port;
  entry += ':';
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    // IPv6 addresses are bracketed so their colons are not read as the entry's field separators.
    // Mapped IPv4 is written in dotted form.
    if (isMappedV4(addresses[i])) {
      entry += formatIP(addresses[i]);
    } else {
      entry += '[' + formatIP(addresses[i]) + ']';
    }
  }
  return entry;
}

std::optional<store::IP16> socketAddress(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4{};
    // The address is copied into the family's own struct rather than read through a cast pointer.
    std::memcpy(&ipv4, address, sizeof ipv4);
    return mapped(ipv4.sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    return fromV6(ipv6.sin6_addr);
  }
  return std::nullopt;
}

}  // namespace orvel::probe
