#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel {

// Decodes unpadded base64url (the URL-safe alphabet, no "="). Strict: any byte outside
// the alphabet (padding, white space, "+" and "/" included), a length that leaves a
// single dangling character, and a last character whose unused low bits are not zero
// are refused, so every byte string has exactly one accepted encoding. The message
// names the offending position: "illegal base64 data at input byte 7".
Result<std::string> decodeBase64URL(std::string_view text);

}  // namespace orvel
