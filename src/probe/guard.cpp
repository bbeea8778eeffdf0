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

store::IP16 mapped(const in_addr& v4) {
  store::IP16 out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &v4, 4);
  return out;
}

store::IP16 fromV6(const in6_addr& v6) {
  store::IP16 out{};
  std::memcpy(out.data(), &v6, 16);
  return out;
}

bool isMappedV4(const store::IP16& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

std::string resolverReason(int rc) {
  if (rc == EAI_SYSTEM) return lowerASCII(std::strerror(errno));
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  return lowerFirst(gai_strerror(rc));
}

}  // namespace

Result<std::vector<store::IP16>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (rc != 0) return fail("lookup " + host + ": " + resolverReason(rc));

  std::vector<store::IP16> addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const auto address = socketAddress(ai->ai_addr);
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
  for (const auto& address : addresses) {
    if (!publicIP(address)) return fail(refusal(host));
  }
  return {};
}

std::string formatIP(const store::IP16& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(address)) {
    in_addr v4{};
    std::memcpy(&v4, address.data() + 12, 4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, address.data(), 16);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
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
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return mapped(v4.sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return fromV6(v6.sin6_addr);
  }
  return std::nullopt;
}

}  // namespace orvel::probe
