#include "util/url.hpp"

namespace orvel {

std::string redactPassword(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const auto authorityStart = schemeEnd + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  const auto authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityStart + colon + 1));
  out += "***";
  out += url.substr(authorityStart + at);
  return out;
}

}  // namespace orvel
