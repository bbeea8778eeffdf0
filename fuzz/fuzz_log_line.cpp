// Holds the fast reading of log lines to the strict reader. The input is one log line
// (up to its first line feed, a carriage return before that dropped, as the line reader
// hands it over). Properties:
//   - for each of several windows, the scan's reading of the line gives exactly what the
//     strict reader alone gives: the same observation, or none;
//   - a line the fast reader decides is one the strict reader decodes to the same record;
//   - a line passed over at sight of its timestamp is one the strict reader does not keep.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "store/log_line.hpp"
#include "store/log_scan.hpp"

namespace {

using namespace orvel;

[[noreturn]] void violated(std::string_view what, std::string_view line) {
  std::cerr << "invariant violated: " << what << "\nline: " << line << std::endl;
  std::abort();
}

std::string text(const std::optional<model::Observation>& o) {
  return o ? model::encode(*o) : std::string("none");
}

void checkWindow(std::string_view line, std::int64_t lo, std::int64_t hi) {
  const auto strict = store::readLogLineStrictly(line, lo, hi);
  if (text(store::readLogLine(line, lo, hi)) != text(strict)) {
    violated("the scan's reading differs from the strict reader in [" + std::to_string(lo) + ", " +
                 std::to_string(hi) + ")",
             line);
  }
  if (store::logline::outsideAtSight(line, lo, hi) && strict) {
    violated("a line kept by the strict reader was passed over at sight", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);

  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto whole = store::readLogLineStrictly(line, kMin, kMax);

  store::logline::Fields fields;
  if (store::logline::readWriterForm(line, fields)) {
    model::Observation fast;
    store::logline::toObservation(fields, fast);
    if (!whole) violated("the fast reader decided a line the strict reader refuses", line);
    if (model::encode(fast) != model::encode(*whole)) {
      violated("the fast reader's record differs from the strict reader's", line);
    }
  }

  // Windows around the line's own instant (the strict one, and the one the line's head
  // shows, which may differ), and a few fixed ones.
  std::vector<std::int64_t> instants = {0, 1700000000000};
  if (whole) instants.push_back(whole->TimestampMs);
  constexpr std::string_view kHead = "{\"timestampMs\":";
  if (line.starts_with(kHead)) {
    const char* p = line.data() + kHead.size();
    std::int64_t t = 0;
    if (store::logline::plainInteger(p, line.data() + line.size(), t)) instants.push_back(t);
  }
  checkWindow(line, kMin, kMax);
  for (const std::int64_t t : instants) {
    if (t == kMin || t >= kMax - 1) continue;
    checkWindow(line, t, t + 1);
    checkWindow(line, t + 1, kMax);
    checkWindow(line, kMin, t);
  }
  return 0;
}
