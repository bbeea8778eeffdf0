#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel {

// The value of an environment variable; unset and empty are alike.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

inline std::string envOr(const char* name, std::string_view fallback) {
  std::string value = env(name);
  return value.empty() ? std::string(fallback) : value;
}

// A whole-number setting: `fallback` when unset or empty, else the decimal value, which
// must lie in [min, max]. A value that does not parse is an error naming the setting,
// so a typo stops start-up instead of silently choosing the default.
inline Result<std::int64_t> integerSetting(std::string_view name, std::string_view value,
                                           std::int64_t fallback, std::int64_t min,
                                           std::int64_t max) {
  if (value.empty()) return fallback;
  std::int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed < min || parsed > max) {
    return fail(std::string(name) + ": invalid value \"" + std::string(value) +
                "\" (want a whole number from " + std::to_string(min) + " to " +
                std::to_string(max) + ")");
  }
  return parsed;
}

inline Result<std::int64_t> envInteger(const char* name, std::int64_t fallback, std::int64_t min,
                                       std::int64_t max) {
  return integerSetting(name, env(name), fallback, min, max);
}

}  // namespace orvel
