#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvel::json {

// Nesting deeper than this is refused; ordinary documents stay far below it.
inline constexpr std::size_t kMaxDepth = 10000;

// The name under which a parsed object keeps its later runs of members when a name
// repeats (see forEachMember). Not UTF-8, so no member of a text can be called this: a
// member that is gets the U+FFFD form its name has for every reader anyway.
inline constexpr std::string_view kMoreMembers = "\xFF\xFEmore members";

// Calls fn(member) -> Status for every member of an object that parseOne or parseFirst
// built, in document order, repeated names included (the tree keeps them in runs); stops
// at the first failure and returns it.
template <class F>
Status forEachMember(const boost::json::object& obj, F&& fn) {
  for (const auto& kv : obj) {
    if (kv.key() != kMoreMembers) {
      if (auto st = fn(kv); !st) return st;
      continue;
    }
    const auto* runs = kv.value().if_array();
    if (!runs) continue;
    for (const auto& run : *runs) {
      const auto* more = run.if_object();
      if (!more) continue;
      for (const auto& m : *more) {
        if (auto st = fn(m); !st) return st;
      }
    }
  }
  return {};
}

// Parses text that must hold exactly one JSON value (white space around it allowed).
Result<boost::json::value> parseOne(std::string_view text);

// Parses the first complete JSON value of text; whatever follows it is not examined.
// Empty input, or a value cut off by the end of text, is an error.
Result<boost::json::value> parseFirst(std::string_view text);
// The same with the value's memory taken from `storage` (for example an arena that is
// dropped as a whole with the value).
Result<boost::json::value> parseFirst(std::string_view text, boost::json::storage_ptr storage);

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Field readers with strict types. A null value leaves the target unchanged; `where`
// names the field in messages ("Measurement.intervalSeconds").
Status readText(const boost::json::value& v, std::string& out, std::string_view where);
Status readInt(const boost::json::value& v, std::int64_t& out, std::string_view where);
Status readFloat(const boost::json::value& v, double& out, std::string_view where);
Status readBool(const boost::json::value& v, bool& out, std::string_view where);

// "json: cannot decode <kind> into <where>"
Error typeError(const boost::json::value& v, std::string_view where);

// Index of the key a member name maps to: the key equal to it, else one equal to it
// without regard to case; -1 when none.
int matchKey(std::string_view name, std::span<const std::string_view> keys);

// Calls fn(index, value) for each member of an object that maps to one of keys, in
// document order (so a later duplicate wins). A null value leaves the record as it is;
// any other non-object is a type error.
template <class F>
Status readObject(const boost::json::value& v, std::span<const std::string_view> keys,
                  std::string_view record, F&& fn) {
  if (v.is_null()) return {};
  const auto* obj = v.if_object();
  if (!obj) return std::unexpected(typeError(v, record));
  return forEachMember(*obj, [&](const boost::json::key_value_pair& kv) -> Status {
    const int idx = matchKey(kv.key(), keys);
    if (idx < 0) return {};
    return fn(idx, kv.value());
  });
}

// A list: null makes it absent, an array fills it element by element with readElem.
template <class T, class F>
Status readList(const boost::json::value& v, std::optional<std::vector<T>>& out,
                std::string_view where, F&& readElem) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  const auto* arr = v.if_array();
  if (!arr) return std::unexpected(typeError(v, where));
  std::vector<T> items;
  items.reserve(arr->size());
  for (const auto& e : *arr) {
    T item{};
    if (auto st = readElem(e, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status readTextList(const boost::json::value& v, std::optional<std::vector<std::string>>& out,
                    std::string_view where);
// Maps: an object adds its members to what the map holds, like a repeated member would.
// A text map is one omitted when empty, so null just empties it; an integer map
// distinguishes absent from empty as a list does: null makes it absent.
Status readTextMap(const boost::json::value& v, std::map<std::string, std::string>& out,
                   std::string_view where);
Status readIntMap(const boost::json::value& v,
                  std::optional<std::map<std::string, std::int64_t>>& out, std::string_view where);

}  // namespace orvel::json
