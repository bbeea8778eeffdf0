#pragma once

// What the probe keeps of a response's headers: a few named ones, and the cache
// classification they decide.

#include <map>
#include <string>

namespace orvel::probe {

// The first non-empty value of X-LiteSpeed-Cache, X-Cache, CF-Cache-Status, Age, Server
// and Cache-Control, keyed by those exact names. `headers` maps lower-case names to the
// first value of each header.
std::map<std::string, std::string> selectedHeaders(
    const std::map<std::string, std::string>& headers);

// "hit", "miss" or "unknown" from the cache headers, first deciding header wins.
std::string cacheStatus(const std::map<std::string, std::string>& headers);

}  // namespace orvel::probe
