/*
 * Turns values into JSON text. appendEscaped and appendNumber produce string bodies and numbers,
 * and Writer builds a document from calls made in document order. For each open container, Writer
 * tracks whether it has items yet, which decides where commas, newlines and indentation go. A key
 * call is followed by one value call, which is written right after the colon. With a sink, output
 * is handed over in pieces between calls and finish delivers the rest; writeValue walks a generic
 * tree through the same calls, with object members in key order.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "json/reader.hpp"
#include "util/quote.hpp"

namespace orvel::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned value) {
  out += "\\u";
  out += kHex[(value >> 12) & 0xF];
  out += kHex[(value >> 8) & 0xF];
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// Bytes copied as they are: printable ASCII except the quote, the backslash and the
// three characters kept out of HTML (< > &).
constexpr auto kPlain = [] {
  // Only bytes 0x20 to 0x7F start out plain; controls below 0x20 and every byte of 0x80 or more
  // stay false and take the slower path in appendEscaped.
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (const char special : {'"', '\\', '<', '>', '&'})
    plain[static_cast<unsigned char>(special)] = false;
  return plain;
}();

// Returns the index of the first byte at or after i that is not plain, or text.size() when there
// is none; the first loop tests four bytes per step and the second finishes the last one to three.
std::size_t plainRun(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i + 4 <= n && kPlain[p[i]] && kPlain[p[i + 1]] && kPlain[p[i + 2]] && kPlain[p[i + 3]]) {
    i += 4;
  }
  while (i < n && kPlain[p[i]]) ++i;
  return i;
}
}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    const std::size_t j = plainRun(text, i);
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const Rune rune = decodeRune(text, i);
      if (!rune.valid) {
        out += "\\ufffd";
      } else if (rune.codePoint == 0x2028 || rune.codePoint == 0x2029) {
        appendU(out, static_cast<unsigned>(rune.codePoint));
      } else {
        out.append(text.data() + i, static_cast<std::size_t>(rune.length));
      }
      // Advances by the length decodeRune reports, in the invalid case as well.
      i += static_cast<std::size_t>(rune.length);
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendU(out, byte); break;  // other controls and < > &
    }
    ++i;
  }
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {  // not representable in JSON; never produced by our records
    out += "null";
    return;
  }
  // Zero is handled apart because its magnitude is below 1e-6 and would otherwise take the
  // exponent form; the sign bit keeps negative zero as -0.
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as value, from the scientific form "d.ddde±x".
  char buffer[64];
  // With no precision given, to_chars yields the shortest digits that round-trip: 123.45 gives
  // "1.2345e+02".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto exponentAt = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponentAt);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  // digits holds the mantissa without its sign or point, so "1.2345e+02" yields 12345 and exponent
  // 2.
  std::string digits;
  for (char digit : mantissa) {
    if (digit != '.') digits += digit;
  }
  int exponent = 0;
  // from_chars for integers rejects a leading '+', so it is skipped; a '-' is read as part of the
  // number, and padded exponents such as e-07 become -7.
  std::from_chars(scientific.data() + exponentAt + 1 + (scientific[exponentAt + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);

  if (negative) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // Exponent form with at least one exponent digit: 1e-7, 1.5e+21.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  // Plain decimal, padded with zeros where the shortest digits end early, so
  // 12345678901234567890 prints as 12345678901234567000.
  const int n = static_cast<int>(digits.size());
  // Negative exponent: 0.00123 is 1.23e-03, so "0." is followed by 3-1 = 2 zeros and then 123.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  // The flush check runs before every key or value, so each piece handed to the sink holds at
  // least 64 KiB and ends between two calls.
  if (sink_ && out_.size() >= (64u << 10)) {
    sink_(out_);
    out_.clear();
  }
  // A value right after its key takes no comma or newline; clearing the flag gives the next member
  // both.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  // The innermost container's flag decides the comma: its first item gets none, each later one
  // gets one.
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
  // Depth is the number of open containers, so the members of the root object are indented two
  // spaces.
  if (indented_) newline(hasItems_.size());
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  hasItems_.push_back(false);
}

void Writer::close(char bracket) {
  // Since an empty container gets no newline, it stays {} or [] in indented form; the closing
  // bracket sits one level shallower than the items.
  const bool items = hasItems_.back();
  hasItems_.pop_back();
  if (indented_ && items) newline(hasItems_.size());
  out_ += bracket;
}

void Writer::beginObject() {
  open('{');
}
void Writer::endObject() {
  close('}');
}
void Writer::beginArray() {
  open('[');
}
void Writer::endArray() {
  close(']');
}

void Writer::key(std::string_view name) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, name);
  out_ += indented_ ? "\": " : "\":";
  // Marks the next value as belonging to this key, so beforeValue puts no comma or newline between
  // them.
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, text);
  out_ += '"';
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) {
  beforeValue();
  appendNumber(out_, value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void writeValue(Writer& writer, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: writer.null(); break;
    case boost::json::kind::bool_: writer.boolean(value.get_bool()); break;
    // Generic values carry numbers as doubles, like any untyped JSON number.
    case boost::json::kind::int64: writer.number(static_cast<double>(value.get_int64())); break;
    case boost::json::kind::uint64: writer.number(static_cast<double>(value.get_uint64())); break;
    case boost::json::kind::double_: writer.number(value.get_double()); break;
    case boost::json::kind::string: writer.string(value.get_string()); break;
    case boost::json::kind::array:
      writer.beginArray();
      for (const auto& element : value.get_array()) writeValue(writer, element);
      writer.endArray();
      break;
    case boost::json::kind::object: {
      // forEachMember also visits the runs kept for repeated names, so every member is collected
      // in document order as a pointer into the unchanged object.
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      (void)forEachMember(object, [&](const boost::json::key_value_pair& member) -> Status {
        members.push_back(&member);
        return {};
      });
      // Sorted by name; of members with one name the later one stays.
      std::stable_sort(members.begin(), members.end(),
                       [](auto* left, auto* right) { return left->key() < right->key(); });
      // stable_sort keeps document order among equal names, so keeping the last of each run of
      // equal keys keeps the later duplicate: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->key() == members[i]->key()) continue;
        members[kept++] = members[i];
      }
      members.resize(kept);
      writer.beginObject();
      for (const auto* member : members) {
        writer.key(member->key());
        writeValue(writer, member->value());
      }
      writer.endObject();
      break;
    }
  }
}

}  // namespace orvel::json
