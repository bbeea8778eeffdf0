#pragma once

// The pieces of a request URL the probe needs before handing it to libcurl: scheme,
// host and port for the dial guard and the proxy choice, and a printable form.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/url.hpp"

namespace orvel::probe {

struct URLParts {
  std::string scheme;   // lower case
  std::string host;     // lower case, without IPv6 brackets; a final dot stays, as libcurl
                        // keeps it in the names it looks up
  std::string port;     // explicit, or the scheme's default when the scheme has one
  std::string request;  // the URL to hand libcurl: spaces and non-ASCII percent-encoded,
                        // no fragment
};

// Parses an absolute URL. The error is the text a caller shows for a URL that cannot be
// requested: `parse "<url>": <reason>` with any password shown as "***".
Result<URLParts> parseURL(std::string_view url);

using orvel::redactPassword;

// "http" -> "80", "https" -> "443", proxies' "socks5"/"socks5h" -> "1080", else "".
std::string defaultPort(std::string_view scheme);

std::string lowerASCII(std::string_view text);

}  // namespace orvel::probe
