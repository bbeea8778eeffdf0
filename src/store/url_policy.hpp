#pragma once

// How the URL policy reads a URL, for checks that hold its reading against the probe's;
// everyone else asks validatePublicHTTPURL (store.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace orvel::store::detail {

struct URLParts {
  std::string scheme;  // lowercased
  bool hasUserInfo = false;
  std::string hostName;  // decoded, without port and brackets
};

// RFC 3986: scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ].
// Anything without an authority cannot name a host and so is refused outright.
std::optional<URLParts> parseURL(std::string_view raw);

}  // namespace orvel::store::detail
