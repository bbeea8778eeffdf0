#pragma once

// Reading observation logs for a report: what a report needs of each observation in a
// window, without building records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "store/log_line.hpp"
#include "store/store.hpp"

namespace orvel::store {

// The observations of Observations(owner, id, from, to), in log order instead of sorted,
// each handed over as the facts a report reads. The views live for the call of onFacts only.
Status eachObservationFacts(const Store& store, std::string_view owner, std::string_view id,
                            Instant from, Instant to,
                            const std::function<void(const ObservationFacts&)>& onFacts);

// The same observations read in up to `parts` parts at once: the logs are split into
// consecutive runs of about equal size, the caller reads the first and one more thread
// each of the others. onFacts(part, facts) is called from the thread of that part only, so
// each part can accumulate on its own. The error is the one a single reader would meet
// first.
Status eachObservationFacts(
    const Store& store, std::string_view owner, std::string_view id, Instant from, Instant to,
    std::size_t parts, const std::function<void(std::size_t, const ObservationFacts&)>& onFacts);

// One log line as the scans read it: the fast checks first, the strict reader (the JSON
// tree and model::read) for every line they leave undecided. The observation when the
// line decodes and its timestamp t satisfies fromMs <= t < toMs, else none.
std::optional<model::Observation> readLogLine(std::string_view line, std::int64_t fromMs,
                                              std::int64_t toMs);
// The same by the strict reader alone: what readLogLine must always agree with.
std::optional<model::Observation> readLogLineStrictly(std::string_view line, std::int64_t fromMs,
                                                      std::int64_t toMs);

}  // namespace orvel::store
