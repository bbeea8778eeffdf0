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

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Bytes copied as they are: printable ASCII except the quote, the backslash and the
// three characters kept out of HTML (< > &).
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

std::size_t plainRun(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i + 4 <= n && kPlain[p[i]] && kPlain[p[i + 1]] && kPlain[p[i + 2]] && kPlain[p[i + 3]]) {
    i += 4;
  }
  while (i < n && kPlain[p[i]]) ++i;
  return i;
}
}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    const std::size_t j = plainRun(s, i);
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = decodeRune(s, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        appendU(out, static_cast<unsigned>(r.cp));
      } else {
        out.append(s.data() + i, static_cast<std::size_t>(r.len));
      }
      i += static_cast<std::size_t>(r.len);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendU(out, c); break;  // other controls and < > &
    }
    ++i;
  }
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON; never produced by our records
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as v, from the scientific form "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (negative) out += '-';
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form with at least one exponent digit: 1e-7, 1.5e+21.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Plain decimal, padded with zeros where the shortest digits end early, so
  // 12345678901234567890 prints as 12345678901234567000.
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (sink_ && out_.size() >= (64u << 10)) {
    sink_(out_);
    out_.clear();
  }
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
  if (indented_) newline(hasItems_.size());
}

void Writer::open(char c) {
  beforeValue();
  out_ += c;
  hasItems_.push_back(false);
}

void Writer::close(char c) {
  const bool items = hasItems_.back();
  hasItems_.pop_back();
  if (indented_ && items) newline(hasItems_.size());
  out_ += c;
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

void Writer::key(std::string_view k) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, k);
  out_ += indented_ ? "\": " : "\":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, s);
  out_ += '"';
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(double v) {
  beforeValue();
  appendNumber(out_, v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void writeValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
    // Generic values carry numbers as doubles, like any untyped JSON number.
    case boost::json::kind::int64: w.number(static_cast<double>(v.get_int64())); break;
    case boost::json::kind::uint64: w.number(static_cast<double>(v.get_uint64())); break;
    case boost::json::kind::double_: w.number(v.get_double()); break;
    case boost::json::kind::string: w.string(v.get_string()); break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.endArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      (void)forEachMember(obj, [&](const boost::json::key_value_pair& kv) -> Status {
        members.push_back(&kv);
        return {};
      });
      // Sorted by name; of members with one name the later one stays.
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->key() < b->key(); });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->key() == members[i]->key()) continue;
        members[kept++] = members[i];
      }
      members.resize(kept);
      w.beginObject();
      for (const auto* kv : members) {
        w.key(kv->key());
        writeValue(w, kv->value());
      }
      w.endObject();
      break;
    }
  }
}

}  // namespace orvel::json
