#include "util/text.hpp"

namespace orvel {

namespace {

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

template <class Pred>
std::string_view trimWhere(std::string_view s, Pred strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trimASCIISpace(std::string_view s) {
  return trimWhere(s, isASCIISpace);
}

std::string_view trimBlanks(std::string_view s) {
  return trimWhere(s, isBlank);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned char> percentByte(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i] != '%') return std::nullopt;
  const int hi = hexValue(s[i + 1]);
  const int lo = hexValue(s[i + 2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

std::optional<std::string> percentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const auto byte = percentByte(s, i);
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      i += 2;
    } else if (s[i] == '+' && plus == Plus::Space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && isUpper(s[0])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string lowerFirstKeepingAcronyms(std::string s) {
  if (s.size() >= 2 && isUpper(s[0]) && isLower(s[1])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace orvel
