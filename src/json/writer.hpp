#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::json {

enum class Style { Compact, Indented };

// Appends text as a JSON string body (no quotes): the escapes of the system's JSON form,
// including \u003c \u003e \u0026 \u2028 \u2029, and \ufffd for each byte that is not
// part of valid UTF-8.
void appendEscaped(std::string& out, std::string_view text);

// Shortest text that reads back as the same double: plain decimal for magnitudes in
// [1e-6, 1e21) and zero, exponent form (1e-7, 1e+21) otherwise.
void appendNumber(std::string& out, double value);

// A streaming writer. Members and elements are written in the order they are given;
// Indented uses two spaces per level, a newline per member or element, ": " after keys,
// and writes empty containers as [] and {}.
class Writer {
 public:
  // With a sink the text goes out in pieces of about 64 KiB as it is written, so a large
  // document is never held whole; finish() hands over the rest.
  using Sink = std::function<void(std::string_view)>;

  explicit Writer(Style style = Style::Compact, Sink sink = {})
      : indented_(style == Style::Indented), sink_(std::move(sink)) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }
  void finish() {
    if (sink_ && !out_.empty()) sink_(out_);
    out_.clear();
  }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline(std::size_t depth);

  std::string out_;
  bool indented_;
  Sink sink_;
  bool afterKey_ = false;
  std::vector<bool> hasItems_;  // one entry per open container
};

// Writes a generic value with object members sorted by key (byte order).
void writeValue(Writer& writer, const boost::json::value& value);

}  // namespace orvel::json
