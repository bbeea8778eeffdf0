#include "json/pretty.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "util/memory.hpp"

namespace orvel::json {

namespace {

using boost::system::error_code;

// Builds each value's printed text bottom-up, straight into the text of the container
// around it. Each open container has a frame, reused from one container to the next at
// that depth: an array's frame holds its printed text so far; an object's holds its
// members' printed values one after the other, and their keys, and prints them sorted
// into its own container when it closes. The root object's members are handed to the
// sink one by one from its frame, so the largest texts are copied only once.
class Printer {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Printer(std::size_t inputSize) : inputSize_(inputSize), frames_(1) {}

  // After a complete parse: the printed text, in pieces, in order.
  void print(const Writer::Sink& sink) {
    if (!rootObject_) {
      sink(frames_[0].text);
      return;
    }
    Frame& root = frames_[1];
    sink("{\n");
    for (std::size_t i = 0; i < root.members.size(); ++i) {
      const Member& member = root.members[i];
      std::string head(2, ' ');
      appendKey(head, member.key);
      sink(head);
      sink(member.own
               ? std::string_view(*member.own)
               : std::string_view(root.text).substr(member.begin, member.end - member.begin));
      sink(i + 1 < root.members.size() ? ",\n" : "\n");
    }
    sink("}");
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    Frame& frame = open(false);
    // A list at the top of the answer (a run's observations, a batch's) is most of it.
    // Room for all of its printed text up front spares the copies of a doubling string;
    // pages of the room that are never written cost no memory. Only the first such list
    // gets it: an answer of many small lists must not ask for that room over and over.
    if (depth_ <= 2 && !reserved_) {
      reserveLarge(frame.text, inputSize_ + inputSize_ / 2 + 64);
      reserved_ = true;
    }
    frame.text += '[';
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    Frame& frame = frames_[depth_--];
    if (frame.count > 0) {
      frame.text += '\n';
      frame.text.append(depth_ * 2, ' ');
      frame.text += ']';
    }
    std::string& out = beginValue();
    if (frame.count == 0) {
      out += "[]";
    } else if (depth_ == 1 && frames_[1].object) {
      // A member of the root object is not printed into a text again: it keeps its own.
      frames_[1].members.back().own = std::move(frame.text);
    } else if (depth_ == 0) {
      out = std::move(frame.text);  // the root
    } else {
      out += frame.text;
    }
    endValue();
    return true;
  }

  bool on_object_begin(error_code&) {
    open(true);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Frame& frame = frames_[depth_--];
    sortMembers(frame);
    if (depth_ == 0 && !frame.members.empty()) {
      rootObject_ = true;  // printed from its frame by print()
      return true;
    }
    std::string& out = beginValue();
    if (frame.members.empty()) {
      out += "{}";
    } else {
      const std::size_t inner = (depth_ + 1) * 2;
      out += "{\n";
      for (std::size_t i = 0; i < frame.members.size(); ++i) {
        const Member& member = frame.members[i];
        out.append(inner, ' ');
        appendKey(out, member.key);
        out.append(frame.text, member.begin, member.end - member.begin);
        out += i + 1 < frame.members.size() ? ",\n" : "\n";
      }
      out.append(depth_ * 2, ' ');
      out += '}';
    }
    endValue();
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
    frames_[depth_].key = std::move(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view text, std::size_t, error_code&) {
    string_.append(text);
    return true;
  }
  bool on_string(std::string_view text, std::size_t, error_code&) {
    // A text that came in parts is escaped whole: a character may straddle two parts.
    std::string_view whole = text;
    if (!string_.empty()) {
      string_.append(text);
      whole = string_;
    }
    std::string& out = beginValue();
    out += '"';
    appendEscaped(out, whole);
    out += '"';
    endValue();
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
  bool on_bool(bool flag, error_code&) { return literal(flag ? "true" : "false"); }
  bool on_null(error_code&) { return literal("null"); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  // A member of an object: its key and where its printed value lies in the frame's text,
  // or, for a list in the root object, the list's own text.
  struct Member {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> own;
  };
  struct Frame {
    bool object = false;
    std::size_t count = 0;  // values so far
    std::string text;
    std::vector<Member> members;
    std::string key;  // objects: the name of the value that comes next
  };

  static void appendKey(std::string& out, std::string_view name) {
    out += '"';
    appendEscaped(out, name);
    out += "\": ";
  }

  // Sorted by key; of members with the same key the later one wins.
  static void sortMembers(Frame& frame) {
    auto& members = frame.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& left, const Member& right) { return left.key < right.key; });
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (std::next(it) != members.end() && std::next(it)->key == it->key) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members.erase(kept, members.end());
  }

  Frame& open(bool object) {
    if (++depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    frame.object = object;
    frame.count = 0;
    frame.text.clear();
    frame.members.clear();
    return frame;
  }

  // Where the next value's printed text goes: after the array's separator and indent,
  // or at the end of the object's values as its next member.
  std::string& beginValue() {
    Frame& frame = frames_[depth_];
    if (depth_ == 0) return frame.text;
    if (frame.object) {
      frame.members.push_back(Member{std::move(frame.key), frame.text.size(), 0});
    } else {
      frame.text += frame.count == 0 ? "\n" : ",\n";
      frame.text.append(depth_ * 2, ' ');
    }
    ++frame.count;
    return frame.text;
  }
  void endValue() {
    Frame& frame = frames_[depth_];
    if (depth_ > 0 && frame.object) frame.members.back().end = frame.text.size();
  }

  bool number(double figure) {
    appendNumber(beginValue(), figure);
    endValue();
    return true;
  }
  bool literal(std::string_view text) {
    beginValue() += text;
    endValue();
    return true;
  }

  std::size_t inputSize_;
  bool reserved_ = false;
  bool rootObject_ = false;
  std::vector<Frame> frames_;  // [0] takes the root value; [depth] the open container
  std::size_t depth_ = 0;
  std::string key_;
  std::string string_;
};

}  // namespace

Status printSorted(std::string_view text, const Writer::Sink& sink) {
  // Nothing reaches the sink before the whole value has parsed: a text that turns out
  // to be broken prints nothing.
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Printer> parser(options, text.size());
  error_code ec;
  parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return fail("json: " + ec.message());
  parser.handler().print(sink);
  return {};
}

}  // namespace orvel::json
