#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The URL with the password of its user information replaced by "***"; other text is
// kept as written. Works on text that does not parse, too.
std::string redactPassword(std::string_view url);

}  // namespace orvel
