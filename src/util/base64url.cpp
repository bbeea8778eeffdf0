#include "util/base64url.hpp"

#include <array>
#include <cstdint>

namespace orvel {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::unexpected<Error> illegalAt(std::size_t pos) {
  return fail("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

Result<std::string> decodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return illegalAt(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  // A lone character after the last full group carries only 6 bits: no byte fits.
  if (text.size() % 4 == 1) return illegalAt(text.size() - 1);
  // Left-over bits of the last character must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) return illegalAt(text.size() - 1);
  return out;
}

}  // namespace orvel
