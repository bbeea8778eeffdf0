#include "json/reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "util/quote.hpp"

namespace orvel::json {

namespace bj = boost::json;

namespace {

bj::parse_options options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD when a text field takes the value
  return opt;
}

Error parseError(const boost::system::error_code& ec) {
  return Error{"json: " + ec.message()};
}

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += static_cast<std::size_t>(r.len);
  }
  return true;
}

// Folds ASCII letters; also the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN onto k, LATIN SMALL LETTER LONG S onto s), so "\u212A" matches "k".
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto next = [](std::string_view s, std::size_t& pos) -> char32_t {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      return (c >= 'A' && c <= 'Z') ? c + 32u : c;
    }
    const Rune r = decodeRune(s, pos);
    pos += static_cast<std::size_t>(r.len);
    if (!r.valid) return 0xFFFFFFFF;  // never equal to anything we fold to
    if (r.cp == 0x212A) return 'k';
    if (r.cp == 0x017F) return 's';
    return r.cp;
  };
  while (i < a.size() && j < b.size()) {
    const char32_t x = next(a, i);
    const char32_t y = next(b, j);
    if (x != y || x == 0xFFFFFFFF) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

Result<bj::value> parseOne(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec, {}, options());
  if (ec) return std::unexpected(parseError(ec));
  return v;
}

Result<bj::value> parseFirst(std::string_view text) { return parseFirst(text, {}); }

Result<bj::value> parseFirst(std::string_view text, bj::storage_ptr storage) {
  bj::stream_parser p(std::move(storage), options());
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return std::unexpected(parseError(ec));
  return p.release();
}

std::string toValidUTF8(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.data() + i, static_cast<std::size_t>(r.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

Error typeError(const bj::value& v, std::string_view where) {
  std::string msg = "json: cannot decode ";
  msg += kindName(v);
  msg += " into ";
  msg += where;
  return Error{std::move(msg)};
}

Status readText(const bj::value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  const auto* s = v.if_string();
  if (!s) return std::unexpected(typeError(v, where));
  out = toValidUTF8(*s);
  return {};
}

Status readInt(const bj::value& v, std::int64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // Only integral literals that fit 64 signed bits arrive as int64; 2^63 and up come
  // as uint64 and fractions or exponents as double, and all of those are refused.
  if (const auto* i = v.if_int64()) {
    out = *i;
    return {};
  }
  return std::unexpected(typeError(v, where));
}

Status readFloat(const bj::value& v, double& out, std::string_view where) {
  if (v.is_null()) return {};
  switch (v.kind()) {
    case bj::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case bj::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case bj::kind::double_: out = v.get_double(); return {};
    default: return std::unexpected(typeError(v, where));
  }
}

Status readBool(const bj::value& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  const auto* b = v.if_bool();
  if (!b) return std::unexpected(typeError(v, where));
  out = *b;
  return {};
}

int matchKey(std::string_view name, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

Status readTextList(const bj::value& v, std::optional<std::vector<std::string>>& out,
                    std::string_view where) {
  return readList(v, out, where,
                  [&](const bj::value& e, std::string& s) { return readText(e, s, where); });
}

namespace {
template <class T, class F>
Status readMap(const bj::value& v, std::map<std::string, T>& out, std::string_view where,
               F&& readElem) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  const auto* obj = v.if_object();
  if (!obj) return std::unexpected(typeError(v, where));
  // Members add to what the map already holds, like a repeated member would.
  for (const auto& kv : *obj) {
    T item{};
    if (auto st = readElem(kv.value(), item); !st) return st;
    out[toValidUTF8(kv.key())] = std::move(item);
  }
  return {};
}
}  // namespace

Status readTextMap(const bj::value& v, std::map<std::string, std::string>& out,
                   std::string_view where) {
  return readMap(v, out, where,
                 [&](const bj::value& e, std::string& s) { return readText(e, s, where); });
}

Status readIntMap(const bj::value& v, std::map<std::string, std::int64_t>& out,
                  std::string_view where) {
  return readMap(v, out, where,
                 [&](const bj::value& e, std::int64_t& i) { return readInt(e, i, where); });
}

}  // namespace orvel::json
