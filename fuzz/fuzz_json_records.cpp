// Feeds arbitrary bytes to the JSON reader, every record's decoder, the streaming printer
// the admin commands print answers with, and the scan of observation logs. Properties:
//   - whatever decodes must encode to text that decodes again to the same encoding;
//   - the streaming printer prints what the tree printer prints for the first value of
//     the text, and fails (printing nothing) exactly when that value does not parse;
//   - taken as an observation log, the input gives the store's scan exactly the lines
//     that decode in full as observations with an instant inside the window, in log
//     order. The scan checks the window on the parse tree before it decodes a record,
//     so this holds that quick reading to the full decoder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/pretty.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"
#include "store/store.hpp"

namespace {

using namespace orvel;
namespace bj = boost::json;

[[noreturn]] void violated(std::string_view what, std::string_view detail = {}) {
  std::cerr << "invariant violated: " << what << '\n' << detail << std::endl;
  std::abort();
}

template <class T>
void roundTrip(const bj::value& v) {
  T record{};
  if (!model::read(v, record)) return;
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    const std::string text = model::encode(record, style);
    auto again = model::decode<T>(text);
    if (!again) violated("our own output does not read back", text);
    if (model::encode(*again, style) != text)
      violated("a second round trip changes the text", text);
  }
}

void checkPrinter(std::string_view text, const Result<bj::value>& first) {
  std::string streamed;
  const auto st = json::printSorted(text, [&](std::string_view piece) { streamed += piece; });
  if (st.has_value() != first.has_value()) {
    violated(st ? "the printer accepts a text the tree reader refuses"
                : "the printer refuses a text the tree reader accepts");
  }
  if (!first) {
    if (!streamed.empty()) violated("a failed print wrote text", streamed);
    return;
  }
  json::Writer w(json::Style::Indented);
  json::writeValue(w, *first);
  const std::string tree = w.take();
  if (streamed != tree)
    violated("the printers differ", "streamed:\n" + streamed + "\ntree:\n" + tree);
}

// ---- The input as an observation log

// A data directory of its own for the life of the process.
class LogDir {
 public:
  LogDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) violated("cannot make a temporary directory");
    root_ = pattern;
    auto store = store::Store::New(root_);
    if (!store) violated("cannot open a store", store.error().message);
    store_.emplace(std::move(*store));
    auto dir = store_->measurementDir("fuzz", "log");
    if (!dir) violated("no measurement directory", dir.error().message);
    std::filesystem::create_directories(*dir + "/observations");
    log_ = *dir + "/observations/2024-01-01.jsonl";
  }
  ~LogDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void write(std::string_view bytes) const {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) violated("cannot write the log");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) violated("cannot write the log");
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  // The records the store hands over for [from, to), in the order it hands them over.
  std::vector<model::Observation> scan(store::Instant from, store::Instant to) const {
    std::vector<model::Observation> out;
    const auto st = store_->EachObservation(
        "fuzz", "log", from, to, [&](model::Observation&& o) { out.push_back(std::move(o)); });
    if (!st) violated("the scan failed", st.error().message);
    return out;
  }

 private:
  std::string root_;
  std::optional<store::Store> store_;
  std::string log_;
};

const LogDir& logDir() {
  static const LogDir dir;
  return dir;
}

// Whether a tree built by the full reader holds an object whose member names repeat.
bool repeatsNames(const bj::value& root) {
  std::vector<const bj::value*> todo{&root};
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (const auto* a = v->if_array()) {
      for (const auto& e : *a) todo.push_back(&e);
    } else if (const auto* o = v->if_object()) {
      for (const auto& kv : *o) {
        if (kv.key() == json::kMoreMembers) return true;
        todo.push_back(&kv.value());
      }
    }
  }
  return false;
}

// What one line of the log must give.
struct Expected {
  bool decodes = false;
  std::int64_t timestampMs = 0;
  std::string encoded;
  // Log lines are read with a parser that keeps one member per name: the encoder never
  // repeats a name, so a line that does is outside what the scan promises.
  bool unpromised = false;
};

// The lines as the store reads them: split at line feeds, a carriage return at the end of
// a line dropped, and nothing after the last feed not a line at all.
std::vector<Expected> expectedLines(std::string_view log) {
  std::vector<Expected> out;
  while (!log.empty()) {
    const auto nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    Expected e;
    if (auto tree = json::parseOne(line)) {
      e.unpromised = repeatsNames(*tree);
      model::Observation obs;
      if (model::read(*tree, obs)) {
        e.decodes = true;
        e.timestampMs = obs.TimestampMs;
        e.encoded = model::encode(obs);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// t milliseconds lies in [from, to), compared exactly in nanoseconds. An instant too far
// out to count in nanoseconds lies outside every window.
bool inWindow(std::int64_t t, store::Instant from, store::Instant to) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(t, std::int64_t{1'000'000}, &ns)) return false;
  return ns >= from.time_since_epoch().count() && ns < to.time_since_epoch().count();
}

void checkScan(const std::vector<Expected>& lines, store::Instant from, store::Instant to) {
  const auto got = logDir().scan(from, to);
  bool promised = true;
  std::vector<const Expected*> want;
  for (const auto& e : lines) {
    promised = promised && !e.unpromised;
    if (e.decodes && inWindow(e.timestampMs, from, to)) want.push_back(&e);
  }
  for (const auto& o : got) {
    if (!inWindow(o.TimestampMs, from, to)) {
      violated("the scan handed over a record outside the window", model::encode(o));
    }
  }
  if (!promised) return;
  if (got.size() != want.size()) {
    violated("the scan handed over " + std::to_string(got.size()) + " records, not " +
             std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string encoded = model::encode(got[i]);
    if (encoded != want[i]->encoded) {
      violated("the scan's record differs from the full decode",
               "scan: " + encoded + "\nfull: " + want[i]->encoded);
    }
  }
}

void checkLog(std::string_view text) {
  const auto lines = expectedLines(text);
  logDir().write(text);
  checkScan(lines, store::Instant::min(), store::Instant::max());
  // Narrow windows at the first decodable line's instant, with edges that are not whole
  // milliseconds: one that holds just that millisecond, and one just the next.
  const auto e =
      std::find_if(lines.begin(), lines.end(), [](const Expected& l) { return l.decodes; });
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000 - 2;  // room for the edges below
  if (e == lines.end() || e->timestampMs > kLimit || e->timestampMs < -kLimit) return;
  const store::Instant at{std::chrono::milliseconds(e->timestampMs)};
  const std::chrono::nanoseconds ns{1};
  checkScan(lines, at, at + ns);
  checkScan(lines, at + ns, at + std::chrono::milliseconds(1) + ns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = json::parseFirst(text);
  auto one = json::parseOne(text);
  if (one && !first) violated("a whole document has no first value");
  checkPrinter(text, first);
  checkLog(text);
  if (!first) return 0;

  roundTrip<model::Measurement>(*first);
  roundTrip<model::Observation>(*first);
  roundTrip<model::Batch>(*first);
  roundTrip<model::TrustBinding>(*first);
  roundTrip<model::Report>(*first);
  roundTrip<model::List<model::TrustBinding>>(*first);

  // Generic values: the writer's output is always valid JSON.
  json::Writer w;
  json::writeValue(w, *first);
  if (!json::parseOne(w.take())) violated("the writer's output does not parse");
  return 0;
}
