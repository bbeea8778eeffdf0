#include "json/pretty.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <map>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace orvel::json {

namespace {

using boost::system::error_code;

std::string indent(std::size_t depth) {
  return std::string(depth * 2, ' ');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text);
  out += '"';
  return out;
}

// `"name": ` as a member's printed head.
void appendKey(std::string& out, std::string_view name) {
  out += '"';
  appendEscaped(out, name);
  out += "\": ";
}

// Builds each value's printed text bottom-up. Arrays print in order as their elements
// complete; objects collect their members and print them sorted when they close. The
// root's members go to the sink one by one, so the largest texts are never copied.
class Printer {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // The printed text lands in `out`, in pieces, in order.
  explicit Printer(std::vector<std::string>& out, std::size_t inputSize)
      : out_(out), inputSize_(inputSize) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    stack_.push_back(Frame{false, stack_.size(), "[", 0, {}, {}});
    // A list at the top of the answer (a run's observations, a batch's) is most of it.
    // Room for all of its printed text up front spares the copies of a doubling string;
    // pages of the room that are never written cost no memory. Only the first such list
    // gets it: an answer of many small lists must not ask for that room over and over.
    if (stack_.size() <= 2 && !reserved_) {
      stack_.back().text.reserve(inputSize_ + inputSize_ / 2 + 64);
      reserved_ = true;
    }
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.count == 0) {
      value("[]");
    } else {
      frame.text += '\n';
      frame.text.append(frame.depth * 2, ' ');
      frame.text += ']';
      value(std::move(frame.text));
    }
    return true;
  }

  bool on_object_begin(error_code&) {
    stack_.push_back(Frame{true, stack_.size(), {}, 0, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.members.empty()) {
      value("{}");
      return true;
    }
    const std::size_t inner = (frame.depth + 1) * 2;
    if (stack_.empty()) {
      // The root: each member goes out as a piece of its own, never copied again.
      out_.emplace_back("{\n");
      for (auto it = frame.members.begin(); it != frame.members.end(); ++it) {
        std::string head(inner, ' ');
        appendKey(head, it->first);
        out_.push_back(std::move(head));
        out_.push_back(std::move(it->second));
        out_.emplace_back(std::next(it) != frame.members.end() ? ",\n" : "\n");
      }
      out_.push_back(indent(frame.depth) + "}");
      return true;
    }
    std::size_t size = 4 + frame.depth * 2;
    for (const auto& [key, text] : frame.members) size += inner + key.size() + 6 + text.size();
    std::string text;
    text.reserve(size);
    text += "{\n";
    for (auto it = frame.members.begin(); it != frame.members.end(); ++it) {
      text.append(inner, ' ');
      appendKey(text, it->first);
      text += it->second;
      text += std::next(it) != frame.members.end() ? ",\n" : "\n";
    }
    text.append(frame.depth * 2, ' ');
    text += '}';
    value(std::move(text));
    return true;
  }

  bool on_key_part(std::string_view text, std::size_t, error_code&) {
    key_.append(text);
    return true;
  }
  bool on_key(std::string_view text, std::size_t, error_code&) {
    key_.append(text);
    // Names keep their bytes, as in the document tree: two names that differ only in
    // invalid bytes stay two members, sort by those bytes, and print those bytes as the
    // \ufffd escape like every other text.
    stack_.back().key = std::move(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view text, std::size_t, error_code&) {
    string_.append(text);
    return true;
  }
  bool on_string(std::string_view text, std::size_t, error_code&) {
    string_.append(text);
    value(quoted(string_));
    string_.clear();
    return true;
  }

  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t integer, std::string_view, error_code&) {
    return number(static_cast<double>(integer));
  }
  bool on_uint64(std::uint64_t integer, std::string_view, error_code&) {
    return number(static_cast<double>(integer));
  }
  bool on_double(double figure, std::string_view, error_code&) { return number(figure); }
  bool on_bool(bool flag, error_code&) {
    value(flag ? "true" : "false");
    return true;
  }
  bool on_null(error_code&) {
    value("null");
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  struct Frame {
    bool object;
    std::size_t depth;
    std::string text;  // arrays: printed so far
    std::size_t count;
    std::map<std::string, std::string> members;  // objects: a later duplicate wins
    std::string key;
  };

  bool number(double figure) {
    std::string text;
    appendNumber(text, figure);
    value(std::move(text));
    return true;
  }

  void value(std::string text) {
    if (stack_.empty()) {
      out_.push_back(std::move(text));
      return;
    }
    Frame& frame = stack_.back();
    if (frame.object) {
      frame.members.insert_or_assign(std::move(frame.key), std::move(text));
      return;
    }
    frame.text += frame.count++ == 0 ? "\n" : ",\n";
    frame.text.append((frame.depth + 1) * 2, ' ');
    frame.text += text;
  }

  std::vector<std::string>& out_;
  std::size_t inputSize_;
  bool reserved_ = false;
  std::vector<Frame> stack_;
  std::string key_;
  std::string string_;
};

}  // namespace

Status printSorted(std::string_view text, const Writer::Sink& sink) {
  // Nothing reaches the sink before the whole value has parsed: a text that turns out
  // to be broken prints nothing.
  std::vector<std::string> pieces;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Printer> parser(options, pieces, text.size());
  error_code ec;
  parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return fail("json: " + ec.message());
  for (auto& piece : pieces) {
    sink(piece);
    std::string().swap(piece);
  }
  return {};
}

}  // namespace orvel::json
