#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Double-quoted literal with backslash escapes, the way error messages show a value
// the user sent ("invalid owner \"a/b\""): printable characters stay as they are,
// \a \b \f \n \r \t \v for those controls, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable characters.
std::string quote(std::string_view text);

// Decodes one UTF-8 sequence at text[i]. Returns the code point and its length; an invalid
// or truncated sequence (overlong forms and surrogates included) gives U+FFFD, length 1,
// valid false.
struct Rune {
  char32_t codePoint;
  int length;
  bool valid;
};
Rune decodeRune(std::string_view text, std::size_t i);

void appendUTF8(std::string& out, char32_t codePoint);

// Unicode's White_Space characters.
bool isUnicodeSpace(char32_t codePoint);

// text without the Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

}  // namespace orvel
