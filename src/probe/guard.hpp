#pragma once

// The dial guard: every address a connection may go to is resolved here, by us, and
// vetted before libcurl sees it; libcurl only ever gets the vetted addresses.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/error.hpp"

namespace orvel::probe {

// Whether the probe may connect to this address at all.
bool publicIP(const store::IP16& address);

// All IPv4 and IPv6 addresses of `host` in the resolver's order, without duplicates.
// Blocks; never call it on the engine thread. The error reads "lookup <host>: <reason>".
Result<std::vector<store::IP16>> resolveHost(const std::string& host);

// An IP literal stands for itself and needs no lookup.
std::optional<store::IP16> ipLiteral(std::string_view host);

// Fails with the refusal naming `host` when any address is not public.
Status vetAddresses(std::string_view host, const std::vector<store::IP16>& addresses);

std::string refusal(std::string_view host);

// One CURLOPT_RESOLVE entry pinning host:port to exactly these addresses, in order
// ("+host:port:192.0.2.1,[2001:db8::1]"), an entry that ages out of libcurl's cache.
std::string pinEntry(std::string_view host, std::string_view port,
                     const std::vector<store::IP16>& addresses);

// The address a socket is about to connect to, in 16-byte form; nullopt for families
// other than IPv4 and IPv6.
std::optional<store::IP16> socketAddress(const sockaddr* address);

std::string formatIP(const store::IP16& address);

}  // namespace orvel::probe
