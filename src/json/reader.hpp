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

// Calls onMember(member) -> Status for every member of an object that parseOne or parseFirst
// built, in document order, repeated names included (the tree keeps them in runs); stops
// at the first failure and returns it.
template <class OnMember>
Status forEachMember(const boost::json::object& object, OnMember&& onMember) {
  for (const auto& member : object) {
    if (member.key() != kMoreMembers) {
      if (auto st = onMember(member); !st) return st;
      continue;
    }
    const auto* runs = member.value().if_array();
    if (!runs) continue;
    for (const auto& run : *runs) {
      const auto* more = run.if_object();
      if (!more) continue;
      for (const auto& repeated : *more) {
        if (auto st = onMember(repeated); !st) return st;
      }
    }
  }
  return {};
}

// Takes arrays out of a document as it is parsed (see parseFirst with a sink): a batch of
// many records is then held one record's tree at a time rather than all at once.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // Whether the array value of the root object's member called name is taken. Asked for
  // every member of a root object; the name is as the tree would keep it.
  virtual bool takes(std::string_view name) = 0;
  // A taken array begins; its elements follow in order, each complete, and each alive
  // only for the call.
  virtual void begin() = 0;
  virtual void element(const boost::json::value& element) = 0;
};

// Parses text that must hold exactly one JSON value (white space around it allowed).
Result<boost::json::value> parseOne(std::string_view text);

// Parses the first complete JSON value of text; whatever follows it is not examined.
// Empty input, or a value cut off by the end of text, is an error.
Result<boost::json::value> parseFirst(std::string_view text);
// The same with the value's memory taken from `storage` (for example an arena that is
// dropped as a whole with the value).
Result<boost::json::value> parseFirst(std::string_view text, boost::json::storage_ptr storage);
// The same, except that the arrays sink takes stay empty in the tree and their elements go
// to the sink as they are parsed. When the text turns out not to parse, the sink may
// already have seen some elements.
Result<boost::json::value> parseFirst(std::string_view text, ElementSink& sink);

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// Field readers with strict types. A null value leaves the target unchanged; `where`
// names the field in messages ("Measurement.intervalSeconds").
Status readText(const boost::json::value& value, std::string& out, std::string_view where);
Status readInt(const boost::json::value& value, std::int64_t& out, std::string_view where);
Status readFloat(const boost::json::value& value, double& out, std::string_view where);
Status readBool(const boost::json::value& value, bool& out, std::string_view where);

// "json: cannot decode <kind> into <where>"
Error typeError(const boost::json::value& value, std::string_view where);

// Index of the key a member name maps to: the key equal to it, else one equal to it
// without regard to case; -1 when none.
int matchKey(std::string_view name, std::span<const std::string_view> keys);

// Calls onField(index, value) for each member of an object that maps to one of keys, in
// document order (so a later duplicate wins). A null value leaves the record as it is;
// any other non-object is a type error.
template <class OnField>
Status readObject(const boost::json::value& value, std::span<const std::string_view> keys,
                  std::string_view record, OnField&& onField) {
  if (value.is_null()) return {};
  const auto* object = value.if_object();
  if (!object) return std::unexpected(typeError(value, record));
  return forEachMember(*object, [&](const boost::json::key_value_pair& member) -> Status {
    const int index = matchKey(member.key(), keys);
    if (index < 0) return {};
    return onField(index, member.value());
  });
}

// A list: null makes it absent, an array fills it element by element with readElement.
template <class T, class ReadElement>
Status readList(const boost::json::value& value, std::optional<std::vector<T>>& out,
                std::string_view where, ReadElement&& readElement) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  const auto* array = value.if_array();
  if (!array) return std::unexpected(typeError(value, where));
  std::vector<T> items;
  items.reserve(array->size());
  for (const auto& element : *array) {
    // Read in place: a record is large, and moving each one in costs as much as reading.
    if (auto st = readElement(element, items.emplace_back()); !st) return st;
  }
  out = std::move(items);
  return {};
}

Status readTextList(const boost::json::value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where);
// Maps: an object adds its members to what the map holds, like a repeated member would.
// A text map is one omitted when empty, so null just empties it; an integer map
// distinguishes absent from empty as a list does: null makes it absent.
Status readTextMap(const boost::json::value& value, std::map<std::string, std::string>& out,
                   std::string_view where);
Status readIntMap(const boost::json::value& value,
                  std::optional<std::map<std::string, std::int64_t>>& out, std::string_view where);

}  // namespace orvel::json
