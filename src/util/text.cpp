/*
 * ASCII-only text helpers: trimming, hex and percent decoding, and lowering a leading capital in
 * messages. Each check compares bytes with ASCII ranges, so results do not depend on the locale
 * and other bytes pass through unchanged.
 */
#include "util/text.hpp"

namespace orvel {

namespace {

bool isASCIISpace(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
         byte == '\r';
}

bool isBlank(char byte) {
  return byte == ' ' || byte == '\t';
}

bool isUpper(char byte) {
  return byte >= 'A' && byte <= 'Z';
}

bool isLower(char byte) {
  return byte >= 'a' && byte <= 'z';
}

template <class Predicate>
std::string_view trimWhere(std::string_view text, Predicate strip) {
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trimASCIISpace(std::string_view text) {
  return trimWhere(text, isASCIISpace);
}

std::string_view trimBlanks(std::string_view text) {
  return trimWhere(text, isBlank);
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::optional<unsigned char> percentByte(std::string_view text, std::size_t i) {
  // Two characters must follow the percent sign. For "%4" (size 2), i + 2 is 2, which is not below
  // the size, so there is no byte.
  if (i + 2 >= text.size() || text[i] != '%') return std::nullopt;
  const int high = hexValue(text[i + 1]);
  const int low = hexValue(text[i + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      const auto byte = percentByte(text, i);
      // A lone or malformed percent sign fails the whole decode rather than being kept literally.
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      // Skips the two hex digits; the loop's increment passes the percent sign.
      i += 2;
    } else if (text[i] == '+' && plus == Plus::Space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && isUpper(text[0])) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Lowers only a capital that is followed by a lower-case letter. "No such file" becomes "no such
// file", while "EOF reached" stays as it is.
std::string lowerFirstKeepingAcronyms(std::string text) {
  if (text.size() >= 2 && isUpper(text[0]) && isLower(text[1]))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace orvel
