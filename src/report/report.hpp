#pragma once

// Turns the observations of a window and the latest batch into a Report. A pure
// computation: the only outside input is the clock, for generatedAt.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "store/log_line.hpp"

namespace orvel::report {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Accumulates observations one at a time, in any order, so a report over a long history
// never needs the whole history in memory at once.
class Builder {
 public:
  void add(const model::Observation& observation) { add(store::factsOf(observation)); }
  void add(const store::ObservationFacts& facts);
  // Takes in what another builder accumulated, as if its observations had been added
  // here: builders of separate parts of a history combine into one report.
  void merge(Builder&& other);

  model::Report finish(std::string owner, std::string measurementID, Instant from, Instant to,
                       const std::optional<model::Batch>& latestBatch,
                       Instant generatedAt = std::chrono::system_clock::now()) &&;

 private:
  std::int64_t samples_ = 0;
  std::int64_t available_ = 0;
  std::int64_t timeouts_ = 0;
  std::int64_t serverErrors_ = 0;
  std::int64_t hits_ = 0, misses_ = 0, unknown_ = 0;
  std::int64_t errorStatus_ = 0;                   // observations without a positive status
  std::map<std::int64_t, std::int64_t> byStatus_;  // the others, by status
  std::set<std::string, std::less<>> affected_;
  std::vector<std::int64_t> ttfb_;
  std::vector<model::SlowTarget> slowest_;  // a min-heap of the slowest samples so far
  struct Certificate {
    std::int64_t seenMs = 0;  // timestamp of the observation that reported it
    std::int64_t notAfterMs = 0;
  };
  std::map<std::string, Certificate, std::less<>>
      certificates_;  // by URL: the latest report of each

  std::vector<model::CertificateExpiry> expiries(Instant generatedAt) const;
  void affect(std::string_view url);
  void keepSlow(std::string_view url, std::int64_t ttfbMs);
  void keepCertificate(std::string_view url, Certificate certificate);
};

model::Report Build(std::string owner, std::string measurementID, Instant from, Instant to,
                    const std::optional<model::Batch>& latestBatch,
                    const std::vector<model::Observation>& observations);

// The value at index floor(fraction * (n - 1) + 0.5) of a non-empty ascending list.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double fraction);

// The one-line summary of a report whose other fields are filled.
std::string summary(const model::Report& report);

}  // namespace orvel::report
