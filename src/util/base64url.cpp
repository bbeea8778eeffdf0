#include "util/base64url.hpp"

#include <array>
#include <cstdint>

namespace orvel {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::unexpected<Error> illegalAt(std::size_t position) {
  return fail("illegal base64 data at input byte " + std::to_string(position));
}

}  // namespace

Result<std::string> decodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffered = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t value = kTable[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) return illegalAt(i);
    buffered = (buffered << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffered >> bits) & 0xFFu));
    }
  }
  // A lone character after the last full group carries only 6 bits: no byte fits.
  if (text.size() % 4 == 1) return illegalAt(text.size() - 1);
  // Left-over bits of the last character must be zero, or two texts would decode alike.
  if (bits > 0 && (buffered & ((1u << bits) - 1u)) != 0) return illegalAt(text.size() - 1);
  return out;
}

}  // namespace orvel
