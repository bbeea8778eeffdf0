#include "json/reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "util/quote.hpp"

namespace orvel::json {

namespace bj = boost::json;
using boost::system::error_code;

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

// Builds the document tree like Boost's own parser, except that an object never loses a
// member to a later one of the same name. A tree object keeps one member per name, so
// an object whose names repeat is split into runs without repeats: the first run holds
// the object's first members and, last, kMoreMembers with an array of the later runs.
// Reading the runs in turn is reading the members in document order (forEachMember),
// which is what "the later member wins", strict types and null-leaves-as-is need.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit TreeBuilder(bj::storage_ptr storage) { stack_.reset(std::move(storage)); }

  bj::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& l = levels_[depth_++];
    l.members = 0;
    l.firstRun = 0;
    l.runs = 1;
    l.clear();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Level& l = levels_[--depth_];
    stack_.push_object(l.members);
    if (l.runs > 1) {
      stack_.push_array(l.runs - 1);
      stack_.push_object(l.firstRun + 1);
    }
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    std::string_view name = s;
    if (!key_.empty()) {
      key_.append(s);
      name = key_;
    }
    // The run marker's own name (not UTF-8) as a real member: the replacement form, the
    // one every reader turns such a name into anyway.
    std::string replaced;
    if (name == kMoreMembers) {
      replaced = toValidUTF8(name);
      name = replaced;
    }
    Level& l = levels_[depth_ - 1];
    const std::uint64_t h = hashName(name);
    if (l.seen(h)) {
      // A repeated name (or, rarely, one whose hash repeats: splitting changes nothing
      // then) starts a new run.
      if (l.runs == 1) {
        l.firstRun = l.members;
        stack_.push_key(kMoreMembers);
      } else {
        stack_.push_object(l.members);
      }
      ++l.runs;
      l.members = 0;
      l.clear();
    }
    l.add(h);
    ++l.members;
    stack_.push_key(name);
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, error_code&) {
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, error_code&) {
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, std::string_view, error_code&) {
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  struct Level {
    std::size_t members = 0;   // in the current run
    std::size_t firstRun = 0;  // members of the first run, once a second one began
    std::size_t runs = 1;
    // Hashes of the current run's names: a short list for ordinary objects, a set
    // once a run grows long.
    std::vector<std::uint64_t> names;
    std::unordered_set<std::uint64_t> many;

    bool seen(std::uint64_t h) const {
      if (!many.empty()) return many.contains(h);
      return std::find(names.begin(), names.end(), h) != names.end();
    }
    void add(std::uint64_t h) {
      if (!many.empty()) {
        many.insert(h);
      } else if (names.size() < kShortRun) {
        names.push_back(h);
      } else {
        many.insert(names.begin(), names.end());
        many.insert(h);
      }
    }
    void clear() {
      names.clear();
      // clear() would keep (and zero on every later run) the buckets of a long run: a
      // fresh set costs each run only what it inserts.
      if (!many.empty()) std::unordered_set<std::uint64_t>().swap(many);
    }
    static constexpr std::size_t kShortRun = 32;
  };

  static std::uint64_t hashName(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  }

  bj::value_stack stack_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

Result<bj::value> parseOne(std::string_view text) {
  bj::basic_parser<TreeBuilder> p(options(), bj::storage_ptr());
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) return std::unexpected(parseError(ec));
  return p.handler().release();
}

Result<bj::value> parseFirst(std::string_view text) {
  return parseFirst(text, {});
}

Result<bj::value> parseFirst(std::string_view text, bj::storage_ptr storage) {
  bj::basic_parser<TreeBuilder> p(options(), std::move(storage));
  boost::system::error_code ec;
  p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(parseError(ec));
  return p.handler().release();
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
Status readMembers(const bj::value& v, std::map<std::string, T>& out, std::string_view where,
                   F&& readElem) {
  const auto* obj = v.if_object();
  if (!obj) return std::unexpected(typeError(v, where));
  return forEachMember(*obj, [&](const bj::key_value_pair& kv) -> Status {
    T item{};
    if (auto st = readElem(kv.value(), item); !st) return st;
    out[toValidUTF8(kv.key())] = std::move(item);
    return {};
  });
}
}  // namespace

Status readTextMap(const bj::value& v, std::map<std::string, std::string>& out,
                   std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return readMembers(v, out, where,
                     [&](const bj::value& e, std::string& s) { return readText(e, s, where); });
}

Status readIntMap(const bj::value& v, std::optional<std::map<std::string, std::int64_t>>& out,
                  std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return std::unexpected(typeError(v, where));
  if (!out) out.emplace();
  return readMembers(v, *out, where,
                     [&](const bj::value& e, std::int64_t& i) { return readInt(e, i, where); });
}

}  // namespace orvel::json
