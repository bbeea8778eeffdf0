#include "json/reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "util/quote.hpp"

namespace orvel::json {

using boost::system::error_code;

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD when a text field takes the value
  return options;
}

Error parseError(const boost::system::error_code& ec) {
  return Error{"json: " + ec.message()};
}

const char* kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: none has its top bit set.
    constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kTopBits) != 0) break;
      i += sizeof word;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune rune = decodeRune(text, i);
    if (!rune.valid) return false;
    i += static_cast<std::size_t>(rune.length);
  }
  return true;
}

// Folds ASCII letters; also the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN onto k, LATIN SMALL LETTER LONG S onto s), so "\u212A" matches "k".
bool equalFold(std::string_view left, std::string_view right) {
  std::size_t i = 0, j = 0;
  auto next = [](std::string_view text, std::size_t& position) -> char32_t {
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80) {
      ++position;
      return (byte >= 'A' && byte <= 'Z') ? byte + 32u : byte;
    }
    const Rune rune = decodeRune(text, position);
    position += static_cast<std::size_t>(rune.length);
    if (!rune.valid) return 0xFFFFFFFF;  // never equal to anything we fold to
    if (rune.codePoint == 0x212A) return 'k';
    if (rune.codePoint == 0x017F) return 's';
    return rune.codePoint;
  };
  while (i < left.size() && j < right.size()) {
    const char32_t leftFolded = next(left, i);
    const char32_t rightFolded = next(right, j);
    if (leftFolded != rightFolded || leftFolded == 0xFFFFFFFF) return false;
  }
  return i == left.size() && j == right.size();
}

// Builds the document tree like Boost's own parser, except that an object never loses a
// member to a later one of the same name. A tree object keeps one member per name, so
// an object whose names repeat is split into runs without repeats: the first run holds
// the object's first members and, last, kMoreMembers with an array of the later runs.
// Reading the runs in turn is reading the members in document order (forEachMember),
// which is what "the later member wins", strict types and null-leaves-as-is need.
//
// With an ElementSink, the arrays it takes (values of the root object's members) stay
// empty in the tree: each of their elements is built on its own, in memory reused from
// one element to the next, and handed to the sink as soon as it is complete.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  TreeBuilder(boost::json::storage_ptr storage, ElementSink* sink) : sink_(sink) {
    stack_.reset(std::move(storage));
  }

  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    beginValue();
    ++nesting_;
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.members = 0;
    level.firstRun = 0;
    level.runs = 1;
    level.clear();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --nesting_;
    Level& level = levels_[--depth_];
    current_->push_object(level.members);
    if (level.runs > 1) {
      current_->push_array(level.runs - 1);
      current_->push_object(level.firstRun + 1);
    }
    endValue();
    return true;
  }
  bool on_array_begin(error_code&) {
    if (memberTaken_ && nesting_ == 1) {
      memberTaken_ = false;
      ++nesting_;
      takenNesting_ = nesting_;
      sink_->begin();
      return true;
    }
    beginValue();
    ++nesting_;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --nesting_;
    if (takenNesting_ != 0 && nesting_ + 1 == takenNesting_) {
      takenNesting_ = 0;
      stack_.push_array(0);
      return true;
    }
    current_->push_array(n);
    endValue();
    return true;
  }

  bool on_key_part(std::string_view text, std::size_t, error_code&) {
    key_.append(text);
    return true;
  }
  bool on_key(std::string_view text, std::size_t, error_code&) {
    std::string_view name = text;
    if (!key_.empty()) {
      key_.append(text);
      name = key_;
    }
    // The run marker's own name (not UTF-8) as a real member: the replacement form, the
    // one every reader turns such a name into anyway.
    std::string replaced;
    if (name == kMoreMembers) {
      replaced = toValidUTF8(name);
      name = replaced;
    }
    Level& level = levels_[depth_ - 1];
    const std::uint64_t hash = hashName(name);
    if (level.seen(hash)) {
      // A repeated name (or, rarely, one whose hash repeats: splitting changes nothing
      // then) starts a new run.
      if (level.runs == 1) {
        level.firstRun = level.members;
        current_->push_key(kMoreMembers);
      } else {
        current_->push_object(level.members);
      }
      ++level.runs;
      level.members = 0;
      level.clear();
    }
    level.add(hash);
    ++level.members;
    current_->push_key(name);
    if (sink_ && nesting_ == 1) memberTaken_ = sink_->takes(name);
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view text, std::size_t, error_code&) {
    if (!inString_) {
      beginValue();
      inString_ = true;
    }
    current_->push_chars(text);
    return true;
  }
  bool on_string(std::string_view text, std::size_t, error_code&) {
    if (!inString_) beginValue();
    inString_ = false;
    current_->push_string(text);
    endValue();
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, std::string_view, error_code&) {
    beginValue();
    current_->push_int64(value);
    endValue();
    return true;
  }
  bool on_uint64(std::uint64_t value, std::string_view, error_code&) {
    beginValue();
    current_->push_uint64(value);
    endValue();
    return true;
  }
  bool on_double(double value, std::string_view, error_code&) {
    beginValue();
    current_->push_double(value);
    endValue();
    return true;
  }
  bool on_bool(bool value, error_code&) {
    beginValue();
    current_->push_bool(value);
    endValue();
    return true;
  }
  bool on_null(error_code&) {
    beginValue();
    current_->push_null();
    endValue();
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

    bool seen(std::uint64_t hash) const {
      if (!many.empty()) return many.contains(hash);
      return std::find(names.begin(), names.end(), hash) != names.end();
    }
    void add(std::uint64_t hash) {
      if (!many.empty()) {
        many.insert(hash);
      } else if (names.size() < kShortRun) {
        names.push_back(hash);
      } else {
        many.insert(names.begin(), names.end());
        many.insert(hash);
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

  static std::uint64_t hashName(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : name) {
      hash ^= byte;
      hash *= 1099511628211ull;
    }
    return hash;
  }

  // Every value starts here: a root member's value other than a taken array is not
  // taken, and a value directly inside a taken array is an element, built on its own.
  void beginValue() {
    if (nesting_ == 1) memberTaken_ = false;
    if (takenNesting_ != 0 && nesting_ == takenNesting_) {
      // A fresh resource over the same buffer: what an element needs past the buffer
      // went back when the previous resource was destroyed.
      if (!elementBuffer_)
        elementBuffer_ = std::make_unique_for_overwrite<unsigned char[]>(kElementBuffer);
      elementMemory_.emplace(elementBuffer_.get(), kElementBuffer);
      element_.reset(boost::json::storage_ptr(&*elementMemory_));
      current_ = &element_;
    }
  }
  // Every value ends here: a complete element goes to the sink.
  void endValue() {
    if (takenNesting_ == 0 || nesting_ != takenNesting_) return;
    {
      const boost::json::value element = element_.release();
      sink_->element(element);
    }
    current_ = &stack_;
  }

  boost::json::value_stack stack_;
  boost::json::value_stack* current_ = &stack_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::string key_;
  bool inString_ = false;

  ElementSink* sink_ = nullptr;
  std::size_t nesting_ = 0;       // open objects and arrays around the next value
  bool memberTaken_ = false;      // the root member just named has an array the sink takes
  std::size_t takenNesting_ = 0;  // the nesting inside the taken array; 0 outside one
  static constexpr std::size_t kElementBuffer = std::size_t{64} * 1024;
  std::unique_ptr<unsigned char[]> elementBuffer_;
  std::optional<boost::json::monotonic_resource> elementMemory_;
  boost::json::value_stack element_;
};

Result<boost::json::value> parseFirstWith(std::string_view text, boost::json::storage_ptr storage,
                                          ElementSink* sink) {
  boost::json::basic_parser<TreeBuilder> parser(parseOptions(), std::move(storage), sink);
  boost::system::error_code ec;
  parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(parseError(ec));
  return parser.handler().release();
}

}  // namespace

Result<boost::json::value> parseOne(std::string_view text) {
  boost::json::basic_parser<TreeBuilder> parser(parseOptions(), boost::json::storage_ptr(),
                                                nullptr);
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return std::unexpected(parseError(ec));
  return parser.handler().release();
}

Result<boost::json::value> parseFirst(std::string_view text) {
  return parseFirst(text, {});
}

Result<boost::json::value> parseFirst(std::string_view text, boost::json::storage_ptr storage) {
  return parseFirstWith(text, std::move(storage), nullptr);
}

Result<boost::json::value> parseFirst(std::string_view text, ElementSink& sink) {
  return parseFirstWith(text, {}, &sink);
}

std::string toValidUTF8(std::string_view text) {
  if (validUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    if (rune.valid) {
      out.append(text.data() + i, static_cast<std::size_t>(rune.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += static_cast<std::size_t>(rune.length);
  }
  return out;
}

Error typeError(const boost::json::value& value, std::string_view where) {
  std::string message = "json: cannot decode ";
  message += kindName(value);
  message += " into ";
  message += where;
  return Error{std::move(message)};
}

Status readText(const boost::json::value& value, std::string& out, std::string_view where) {
  if (value.is_null()) return {};
  const auto* text = value.if_string();
  if (!text) return std::unexpected(typeError(value, where));
  out = toValidUTF8(*text);
  return {};
}

Status readInt(const boost::json::value& value, std::int64_t& out, std::string_view where) {
  if (value.is_null()) return {};
  // Only integral literals that fit 64 signed bits arrive as int64; 2^63 and up come
  // as uint64 and fractions or exponents as double, and all of those are refused.
  if (const auto* integer = value.if_int64()) {
    out = *integer;
    return {};
  }
  return std::unexpected(typeError(value, where));
}

Status readFloat(const boost::json::value& value, double& out, std::string_view where) {
  if (value.is_null()) return {};
  switch (value.kind()) {
    case boost::json::kind::int64: out = static_cast<double>(value.get_int64()); return {};
    case boost::json::kind::uint64: out = static_cast<double>(value.get_uint64()); return {};
    case boost::json::kind::double_: out = value.get_double(); return {};
    default: return std::unexpected(typeError(value, where));
  }
}

Status readBool(const boost::json::value& value, bool& out, std::string_view where) {
  if (value.is_null()) return {};
  const auto* boolean = value.if_bool();
  if (!boolean) return std::unexpected(typeError(value, where));
  out = *boolean;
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

Status readTextList(const boost::json::value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where) {
  return readList(value, out, where, [&](const boost::json::value& element, std::string& text) {
    return readText(element, text, where);
  });
}

namespace {
template <class T, class ReadElement>
Status readMembers(const boost::json::value& value, std::map<std::string, T>& out,
                   std::string_view where, ReadElement&& readElement) {
  const auto* object = value.if_object();
  if (!object) return std::unexpected(typeError(value, where));
  return forEachMember(*object, [&](const boost::json::key_value_pair& member) -> Status {
    T item{};
    if (auto st = readElement(member.value(), item); !st) return st;
    out[toValidUTF8(member.key())] = std::move(item);
    return {};
  });
}
}  // namespace

Status readTextMap(const boost::json::value& value, std::map<std::string, std::string>& out,
                   std::string_view where) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  return readMembers(value, out, where, [&](const boost::json::value& element, std::string& text) {
    return readText(element, text, where);
  });
}

Status readIntMap(const boost::json::value& value,
                  std::optional<std::map<std::string, std::int64_t>>& out, std::string_view where) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return std::unexpected(typeError(value, where));
  if (!out) out.emplace();
  return readMembers(value, *out, where,
                     [&](const boost::json::value& element, std::int64_t& integer) {
                       return readInt(element, integer, where);
                     });
}

}  // namespace orvel::json
