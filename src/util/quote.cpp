/*
 * Decodes and encodes UTF-8 one code point at a time, and builds quoting and Unicode trimming on
 * top of that. decodeRune is the only decoder here. quote walks the text with it to decide whether
 * to copy a character, escape it, or show its bytes as \xNN. trimSpace walks with it to find the
 * first and last characters that are not space. appendUTF8 writes the other way, from a code point
 * to its bytes.
 */
#include "util/quote.hpp"

namespace orvel {

Rune decodeRune(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1, true};
  int length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above could only
  // start values past U+10FFFF. Both groups fall to the refusal below, together with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A truncated sequence still advances by one byte, so callers resynchronise at the next byte.
  if (i + static_cast<std::size_t>(length) > text.size()) return {0xFFFD, 1, false};
  for (int j = 1; j < length; ++j) {
    const auto continuation = static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)]);
    if ((continuation & 0xC0) != 0x80) return {0xFFFD, 1, false};
    codePoint = (codePoint << 6) | (continuation & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, so this overlong NUL is refused. ED
  // A0 80 gives 0xD800, a surrogate, and is refused too.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return {0xFFFD, 1, false};
  return {codePoint, length, true};
}

// Chooses 1 to 4 bytes by magnitude, with no range check. For example, U+00E9 becomes C3 A9.
void appendUTF8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

namespace {

// Non-ASCII characters that are not printable: C1 controls, format characters and
// separators other than the plain space, and noncharacters. A close, table-free
// approximation of the usual "graphic character" test.
bool printableNonASCII(char32_t codePoint) {
  if (codePoint <= 0x9F) return false;
  if (codePoint == 0xA0 || codePoint == 0xAD) return false;
  if (codePoint == 0x061C || codePoint == 0x180E) return false;
  if (codePoint >= 0x2000 && codePoint <= 0x200F) return false;
  if (codePoint >= 0x2028 && codePoint <= 0x202F) return false;
  if (codePoint >= 0x205F && codePoint <= 0x206F) return false;
  if (codePoint == 0x3000 || codePoint == 0xFEFF) return false;
  if (codePoint >= 0xFFF9 && codePoint <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF, U+1FFFE and U+1FFFF.
  if ((codePoint & 0xFFFE) == 0xFFFE) return false;
  if (codePoint >= 0xE000 && codePoint <= 0xF8FF) return false;
  if (codePoint >= 0xE0000 && codePoint <= 0xE007F) return false;  // tag characters
  if (codePoint >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    // Each byte of a broken sequence is escaped on its own, and the scan moves one byte, so valid
    // text after it decodes normally.
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t codePoint = rune.codePoint;
    if (codePoint == '"' || codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (codePoint >= 0x20 && codePoint < 0x7F) {
      out += static_cast<char>(codePoint);
    } else if (codePoint >= 0x80 && printableNonASCII(codePoint)) {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(text.substr(i, static_cast<std::size_t>(rune.length)));
    } else {
      switch (codePoint) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (codePoint < 0x80) {
            out += "\\x";
            appendHex(out, codePoint, 2);
          } else if (codePoint < 0x10000) {
            out += "\\u";
            appendHex(out, codePoint, 4);
          } else {
            out += "\\U";
            appendHex(out, codePoint, 8);
          }
      }
    }
    i += static_cast<std::size_t>(rune.length);
  }
  out += '"';
  return out;
}

bool isUnicodeSpace(char32_t codePoint) {
  switch (codePoint) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return codePoint >= 0x2000 && codePoint <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  // begin starts at the size to mean "no non-space found yet". Invalid bytes count as non-space,
  // so they are kept. Empty or all-space input gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    const std::size_t next = i + static_cast<std::size_t>(rune.length);
    if (!(rune.valid && isUnicodeSpace(rune.codePoint))) {
      if (begin == text.size()) begin = i;
      end = next;
    }
    i = next;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace orvel
