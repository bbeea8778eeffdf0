/*
 * Reduces a response's header map to the few cache-related and server headers the probe reports,
 * and classifies caching from them. Both functions look names up in lower case, because the map's
 * keys are lower-case.
 */
#include "probe/headers.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "probe/url_parts.hpp"

namespace orvel::probe {

namespace {

std::string firstValue(const std::map<std::string, std::string>& headers, std::string_view name) {
  // A missing header and an empty value both come back as "".
  const auto it = headers.find(lowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::map<std::string, std::string> selectedHeaders(
    const std::map<std::string, std::string>& headers) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "X-LiteSpeed-Cache", "X-Cache", "CF-Cache-Status", "Age", "Server", "Cache-Control"};
  std::map<std::string, std::string> selected;
  for (const auto name : kNames) {
    std::string value = firstValue(headers, name);
    // A header that is present but empty is left out.
    if (!value.empty()) selected.emplace(std::string(name), std::move(value));
  }
  return selected;
}

std::string cacheStatus(const std::map<std::string, std::string>& headers) {
  static constexpr std::array<std::string_view, 3> kDeciding = {"X-LiteSpeed-Cache", "X-Cache",
                                                                "CF-Cache-Status"};
  for (const auto name : kDeciding) {
    const std::string value = lowerASCII(firstValue(headers, name));
    // "hit" is tested first, so "HIT, MISS" counts as a hit. A header holding neither kind of word
    // passes the decision to the next name. For example, an empty X-LiteSpeed-Cache followed by
    // X-Cache "MISS from edge" gives "miss".
    if (value.find("hit") != std::string::npos) return "hit";
    if (containsAny(value, {"miss", "bypass", "dynamic"})) return "miss";
  }
  return "unknown";
}

}  // namespace orvel::probe
