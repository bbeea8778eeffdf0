#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace orvel {

// The value of an environment variable; unset and empty are alike.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

inline std::string envOr(const char* name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace orvel
