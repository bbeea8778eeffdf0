/*
 * Folds stored observation facts into a report. A Builder takes samples one at a time through add,
 * counting statuses, failures and cache outcomes, collecting first-byte times, and keeping only
 * the ten slowest samples and one certificate per URL. merge adds another builder's counts and
 * re-applies the same keep rules to its slowest samples and certificates. finish consumes the
 * builder and derives percentages, percentiles, a note on the latest batch, a one-line summary and
 * the certificates sorted by days left. Build runs the whole pass over a vector.
 */
#include "report/report.hpp"

#include <algorithm>
#include <cstdio>

#include "util/timefmt.hpp"

namespace orvel::report {

namespace {

constexpr std::size_t kSlowest = 10;

// As a heap order it keeps the smallest TTFB at slowest_.front(), the next one to evict; as a sort
// order it puts the slowest first.
bool slower(const model::SlowTarget& left, const model::SlowTarget& right) {
  return left.TTFBMs > right.TTFBMs;
}

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

constexpr std::int64_t kDaySeconds = 24LL * 60 * 60;

// Rounds toward negative infinity: -1 / 86400 gives -1 rather than 0, so a certificate one second
// past expiry shows -1 days.
std::int64_t floorDiv(std::int64_t dividend, std::int64_t divisor) {
  const std::int64_t quotient = dividend / divisor;
  return (dividend % divisor != 0 && (dividend < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Report times are nanosecond instants; a certificate's expiry may lie beyond them (some
// say 9999-12-31). It is held at the nearest representable second, in its text and in
// its days left alike, as the window's own ends are.
std::chrono::sys_seconds certificateTime(std::int64_t unixMs) {
  using namespace std::chrono;
  // Taking the ceil of the minimum and the floor of the maximum keeps both bounds inside the
  // nanosecond range; below, -1500 ms floors to -2 s.
  constexpr auto kMin = ceil<seconds>(sys_time<nanoseconds>::min());
  constexpr auto kMax = floor<seconds>(sys_time<nanoseconds>::max());
  const auto instant = floor<seconds>(sys_time<milliseconds>(milliseconds(unixMs)));
  return std::clamp(instant, kMin, kMax);
}

model::BatchQuality quality(const model::Batch& batch) {
  model::BatchQuality out;
  out.ID = batch.ID;
  out.Source = batch.Source;
  out.ExpectedCount = batch.ExpectedCount;
  // Example: 150 observed of 200 expected gives 50 missing and 75% coverage.
  out.ObservedCount = static_cast<std::int64_t>(model::items(batch.Observations).size());
  // Written so that no expected count, however negative, can overflow.
  out.MissingCount =
      out.ExpectedCount > out.ObservedCount ? out.ExpectedCount - out.ObservedCount : 0;
  if (out.ExpectedCount > 0) {
    out.CoveragePct =
        static_cast<double>(out.ObservedCount) * 100.0 / static_cast<double>(out.ExpectedCount);
  }
  return out;
}

}  // namespace

void Builder::affect(std::string_view url) {
  if (affected_.find(url) == affected_.end()) affected_.emplace(url);
}

void Builder::keepSlow(std::string_view url, std::int64_t ttfbMs) {
  // Only the ten slowest can end up in the report; ties may land in any order.
  if (slowest_.size() < kSlowest || ttfbMs > slowest_.front().TTFBMs) {
    slowest_.push_back({std::string(url), ttfbMs});
    std::push_heap(slowest_.begin(), slowest_.end(), slower);
    if (slowest_.size() > kSlowest) {
      std::pop_heap(slowest_.begin(), slowest_.end(), slower);
      slowest_.pop_back();
    }
  }
}

void Builder::keepCertificate(std::string_view url, Certificate certificate) {
  // The latest observation of a URL wins; of two taken at the same moment the later
  // expiry, so the result does not depend on the order observations arrive in.
  auto it = certificates_.find(url);
  if (it == certificates_.end()) {
    certificates_.emplace(std::string(url), certificate);
    return;
  }
  Certificate& held = it->second;
  if (certificate.seenMs > held.seenMs ||
      (certificate.seenMs == held.seenMs && certificate.notAfterMs > held.notAfterMs)) {
    held = certificate;
  }
}

void Builder::add(const store::ObservationFacts& facts) {
  ++samples_;
  // A status of 0 or below is reported under "error", not by number.
  if (facts.Status > 0)
    ++byStatus_[facts.Status];
  else
    ++errorStatus_;
  // Any error text or a zero status counts as a timeout, even beside a status. Otherwise 5xx is a
  // server error and below 400 is available, while 4xx is neither, so a 404 lowers availability
  // without marking its URL affected.
  if (!facts.Error.empty() || facts.Status == 0) {
    ++timeouts_;
    affect(facts.URL);
  } else if (facts.Status >= 500) {
    ++serverErrors_;
    affect(facts.URL);
  } else if (facts.Status < 400) {
    ++available_;
  }
  // A TTFB of zero or less stays out of the percentiles and the slowest list.
  if (facts.TTFBMs > 0) {
    ttfb_.push_back(facts.TTFBMs);
    keepSlow(facts.URL, facts.TTFBMs);
  }
  if (facts.CertNotAfterMs != 0)
    keepCertificate(facts.URL, Certificate{facts.TimestampMs, facts.CertNotAfterMs});
  // Anything else, the empty string included, counts as unknown.
  if (facts.Cache == "hit")
    ++hits_;
  else if (facts.Cache == "miss")
    ++misses_;
  else
    ++unknown_;
}

void Builder::merge(Builder&& other) {
  samples_ += other.samples_;
  available_ += other.available_;
  timeouts_ += other.timeouts_;
  serverErrors_ += other.serverErrors_;
  hits_ += other.hits_;
  misses_ += other.misses_;
  unknown_ += other.unknown_;
  errorStatus_ += other.errorStatus_;
  for (const auto& [status, n] : other.byStatus_) byStatus_[status] += n;
  affected_.merge(other.affected_);
  ttfb_.insert(ttfb_.end(), other.ttfb_.begin(), other.ttfb_.end());
  // Going back through the keep rules holds the ten-entry cap and the certificate tie rule across
  // merges.
  for (auto& slow : other.slowest_) keepSlow(slow.URL, slow.TTFBMs);
  for (const auto& [url, certificate] : other.certificates_) keepCertificate(url, certificate);
  // Resetting other keeps its samples from being counted twice if it is reused.
  other = Builder{};
}

// Days left count between the two times as the report shows them, in whole seconds, so
// that they follow from generatedAt and notAfter as printed.
std::vector<model::CertificateExpiry> Builder::expiries(Instant generatedAt) const {
  using namespace std::chrono;
  // Example: 100000 s left gives 1 day, 86399 s gives 0 and -1 s gives -1.
  const std::int64_t now = floor<seconds>(generatedAt).time_since_epoch().count();
  std::vector<model::CertificateExpiry> out;
  out.reserve(certificates_.size());
  for (const auto& [url, seen] : certificates_) {
    const sys_seconds notAfter = certificateTime(seen.notAfterMs);
    const std::int64_t left = notAfter.time_since_epoch().count() - now;
    out.push_back({url, formatRFC3339(notAfter), floorDiv(left, kDaySeconds)});
  }
  // Soonest expiry comes first, with expired ones (negative days) on top; equal days are ordered
  // by URL.
  std::sort(out.begin(), out.end(), [](const auto& left, const auto& right) {
    return left.DaysLeft != right.DaysLeft ? left.DaysLeft < right.DaysLeft : left.URL < right.URL;
  });
  return out;
}

// Rvalue-qualified because it consumes the builder: ttfb_ is sorted in place and slowest_ is moved
// out.
model::Report Builder::finish(std::string owner, std::string measurementID, Instant from,
                              Instant to, const std::optional<model::Batch>& latestBatch,
                              Instant generatedAt) && {
  model::Report report;
  report.Owner = std::move(owner);
  report.MeasurementID = std::move(measurementID);
  report.From = formatRFC3339(from);
  report.To = formatRFC3339(to);
  report.GeneratedAt = formatRFC3339(generatedAt);
  report.Samples = samples_;
  if (samples_ > 0) {
    report.AvailabilityPct =
        static_cast<double>(available_) * 100.0 / static_cast<double>(samples_);
  }
  for (const auto& [status, n] : byStatus_) report.StatusCounts[std::to_string(status)] = n;
  if (errorStatus_ > 0) report.StatusCounts["error"] = errorStatus_;
  report.Timeouts = timeouts_;
  report.ServerErrors = serverErrors_;
  if (!ttfb_.empty()) {
    // percentile needs a non-empty ascending vector; the emptiness check above is what guarantees
    // it.
    std::sort(ttfb_.begin(), ttfb_.end());
    report.TTFBMedianMs = percentile(ttfb_, 0.5);
    report.TTFBP90Ms = percentile(ttfb_, 0.9);
  }
  report.CacheHits = hits_;
  report.CacheMisses = misses_;
  report.CacheUnknown = unknown_;
  report.AffectedURLs.assign(affected_.begin(), affected_.end());
  std::sort(slowest_.begin(), slowest_.end(), slower);
  report.Slowest = std::move(slowest_);
  if (latestBatch) {
    report.LatestBatch = quality(*latestBatch);
    const auto& batch = *report.LatestBatch;
    // The warning must exist before summary runs, because summary quotes the first DataQuality
    // entry.
    if (batch.CoveragePct < 100) {
      report.DataQuality.push_back("Latest " + batch.Source + " batch covered " +
                                   std::to_string(batch.ObservedCount) + "/" +
                                   std::to_string(batch.ExpectedCount) +
                                   " targets; lower issue counts may be measurement artefacts.");
    }
  }
  report.ExecutiveSummary = summary(report);
  report.Certificates = expiries(generatedAt);
  return report;
}

model::Report Build(std::string owner, std::string measurementID, Instant from, Instant to,
                    const std::optional<model::Batch>& latestBatch,
                    const std::vector<model::Observation>& observations) {
  Builder builder;
  for (const auto& observation : observations) builder.add(observation);
  return std::move(builder).finish(std::move(owner), std::move(measurementID), from, to,
                                   latestBatch);
}

// Rounds fraction·(n−1) to the nearest rank: for ten values 0.5 gives index 5, and 0.9 gives 8.6,
// so index 8. The clamp keeps a fraction above 1 inside the vector. An empty vector is not
// allowed.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double fraction) {
  const auto n = static_cast<double>(sorted.size());
  auto index = static_cast<std::size_t>(fraction * (n - 1) + 0.5);
  if (index >= sorted.size()) index = sorted.size() - 1;
  return sorted[index];
}

std::string summary(const model::Report& report) {
  std::vector<std::string> parts;
  parts.push_back("Availability " + twoDecimals(report.AvailabilityPct) + "% across " +
                  std::to_string(report.Samples) + " samples");
  if (report.ServerErrors > 0 || report.Timeouts > 0) {
    parts.push_back(std::to_string(report.ServerErrors) + " server errors and " +
                    std::to_string(report.Timeouts) + " timeouts");
  }
  if (report.TTFBMedianMs > 0) {
    parts.push_back("TTFB median " + std::to_string(report.TTFBMedianMs) + " ms, p90 " +
                    std::to_string(report.TTFBP90Ms) + " ms");
  }
  if (report.CacheHits + report.CacheMisses > 0) {
    parts.push_back("cache " + std::to_string(report.CacheHits) + " hit / " +
                    std::to_string(report.CacheMisses) + " miss");
  }
  if (!report.DataQuality.empty())
    parts.push_back("data quality warning: " + report.DataQuality.front());
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += ". ";
    text += part;
  }
  // The data-quality sentence already ends in a period, so this adds none after it; other texts
  // get exactly one.
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

}  // namespace orvel::report
