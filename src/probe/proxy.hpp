#pragma once

// Proxy choice from the process environment, made by the probe itself so that libcurl
// never applies its own (different) environment rules: libcurl alone ignores an
// upper-case HTTP_PROXY and reads NO_PROXY entries differently.

#include <string>
#include <string_view>

namespace orvel::probe {

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment fromEnvironment();
};

// The configured proxy for a request to scheme://host:port (host in lower case without
// brackets, port explicit), as written in the environment; empty for a direct request.
// https requests use only the https setting and http requests only the http one.
std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

// Whether NO_PROXY lets a request to host:port go through a proxy. Loopback and
// "localhost" never do. Entries: "*", IP addresses, CIDR ranges, "host", "host:port",
// ".domain" (subdomains only), "*.domain" (same) and "domain" (itself and subdomains).
bool useProxy(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace orvel::probe
