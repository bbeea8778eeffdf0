#include "report/report.hpp"

#include <algorithm>
#include <cstdio>

#include "util/timefmt.hpp"

namespace orvel::report {

namespace {

constexpr std::size_t kSlowest = 10;

bool slower(const model::SlowTarget& a, const model::SlowTarget& b) {
  return a.TTFBMs > b.TTFBMs;
}

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

constexpr std::int64_t kDaySeconds = 24LL * 60 * 60;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Report times are nanosecond instants; a certificate's expiry may lie beyond them (some
// say 9999-12-31). It is held at the nearest representable second, in its text and in
// its days left alike, as the window's own ends are.
std::chrono::sys_seconds certificateTime(std::int64_t unixMs) {
  using namespace std::chrono;
  constexpr auto kMin = ceil<seconds>(sys_time<nanoseconds>::min());
  constexpr auto kMax = floor<seconds>(sys_time<nanoseconds>::max());
  const auto t = floor<seconds>(sys_time<milliseconds>(milliseconds(unixMs)));
  return std::clamp(t, kMin, kMax);
}

model::BatchQuality quality(const model::Batch& b) {
  model::BatchQuality q;
  q.ID = b.ID;
  q.Source = b.Source;
  q.ExpectedCount = b.ExpectedCount;
  q.ObservedCount = static_cast<std::int64_t>(model::items(b.Observations).size());
  // Written so that no expected count, however negative, can overflow.
  q.MissingCount = q.ExpectedCount > q.ObservedCount ? q.ExpectedCount - q.ObservedCount : 0;
  if (q.ExpectedCount > 0) {
    q.CoveragePct =
        static_cast<double>(q.ObservedCount) * 100.0 / static_cast<double>(q.ExpectedCount);
  }
  return q;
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

void Builder::keepCertificate(std::string_view url, Certificate c) {
  // The latest observation of a URL wins; of two taken at the same moment the later
  // expiry, so the result does not depend on the order observations arrive in.
  auto it = certificates_.find(url);
  if (it == certificates_.end()) {
    certificates_.emplace(std::string(url), c);
    return;
  }
  Certificate& held = it->second;
  if (c.seenMs > held.seenMs || (c.seenMs == held.seenMs && c.notAfterMs > held.notAfterMs)) {
    held = c;
  }
}

void Builder::add(const store::ObservationFacts& o) {
  ++samples_;
  if (o.Status > 0)
    ++byStatus_[o.Status];
  else
    ++errorStatus_;
  if (!o.Error.empty() || o.Status == 0) {
    ++timeouts_;
    affect(o.URL);
  } else if (o.Status >= 500) {
    ++serverErrors_;
    affect(o.URL);
  } else if (o.Status < 400) {
    ++available_;
  }
  if (o.TTFBMs > 0) {
    ttfb_.push_back(o.TTFBMs);
    keepSlow(o.URL, o.TTFBMs);
  }
  if (o.CertNotAfterMs != 0) keepCertificate(o.URL, Certificate{o.TimestampMs, o.CertNotAfterMs});
  if (o.Cache == "hit")
    ++hits_;
  else if (o.Cache == "miss")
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
  for (auto& s : other.slowest_) keepSlow(s.URL, s.TTFBMs);
  for (const auto& [url, c] : other.certificates_) keepCertificate(url, c);
  other = Builder{};
}

// Days left count between the two times as the report shows them, in whole seconds, so
// that they follow from generatedAt and notAfter as printed.
std::vector<model::CertificateExpiry> Builder::expiries(Instant generatedAt) const {
  using namespace std::chrono;
  const std::int64_t now = floor<seconds>(generatedAt).time_since_epoch().count();
  std::vector<model::CertificateExpiry> out;
  out.reserve(certificates_.size());
  for (const auto& [url, seen] : certificates_) {
    const sys_seconds notAfter = certificateTime(seen.notAfterMs);
    const std::int64_t left = notAfter.time_since_epoch().count() - now;
    out.push_back({url, formatRFC3339(notAfter), floorDiv(left, kDaySeconds)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.DaysLeft != b.DaysLeft ? a.DaysLeft < b.DaysLeft : a.URL < b.URL;
  });
  return out;
}

model::Report Builder::finish(std::string owner, std::string measurementID, Instant from,
                              Instant to, const std::optional<model::Batch>& latestBatch,
                              Instant generatedAt) && {
  model::Report r;
  r.Owner = std::move(owner);
  r.MeasurementID = std::move(measurementID);
  r.From = formatRFC3339(from);
  r.To = formatRFC3339(to);
  r.GeneratedAt = formatRFC3339(generatedAt);
  r.Samples = samples_;
  if (samples_ > 0) {
    r.AvailabilityPct = static_cast<double>(available_) * 100.0 / static_cast<double>(samples_);
  }
  for (const auto& [status, n] : byStatus_) r.StatusCounts[std::to_string(status)] = n;
  if (errorStatus_ > 0) r.StatusCounts["error"] = errorStatus_;
  r.Timeouts = timeouts_;
  r.ServerErrors = serverErrors_;
  if (!ttfb_.empty()) {
    std::sort(ttfb_.begin(), ttfb_.end());
    r.TTFBMedianMs = percentile(ttfb_, 0.5);
    r.TTFBP90Ms = percentile(ttfb_, 0.9);
  }
  r.CacheHits = hits_;
  r.CacheMisses = misses_;
  r.CacheUnknown = unknown_;
  r.AffectedURLs.assign(affected_.begin(), affected_.end());
  std::sort(slowest_.begin(), slowest_.end(), slower);
  r.Slowest = std::move(slowest_);
  if (latestBatch) {
    r.LatestBatch = quality(*latestBatch);
    const auto& q = *r.LatestBatch;
    if (q.CoveragePct < 100) {
      r.DataQuality.push_back("Latest " + q.Source + " batch covered " +
                              std::to_string(q.ObservedCount) + "/" +
                              std::to_string(q.ExpectedCount) +
                              " targets; lower issue counts may be measurement artefacts.");
    }
  }
  r.ExecutiveSummary = summary(r);
  r.Certificates = expiries(generatedAt);
  return r;
}

model::Report Build(std::string owner, std::string measurementID, Instant from, Instant to,
                    const std::optional<model::Batch>& latestBatch,
                    const std::vector<model::Observation>& observations) {
  Builder b;
  for (const auto& o : observations) b.add(o);
  return std::move(b).finish(std::move(owner), std::move(measurementID), from, to, latestBatch);
}

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  const auto n = static_cast<double>(sorted.size());
  auto index = static_cast<std::size_t>(p * (n - 1) + 0.5);
  if (index >= sorted.size()) index = sorted.size() - 1;
  return sorted[index];
}

std::string summary(const model::Report& r) {
  std::vector<std::string> parts;
  parts.push_back("Availability " + fmt2(r.AvailabilityPct) + "% across " +
                  std::to_string(r.Samples) + " samples");
  if (r.ServerErrors > 0 || r.Timeouts > 0) {
    parts.push_back(std::to_string(r.ServerErrors) + " server errors and " +
                    std::to_string(r.Timeouts) + " timeouts");
  }
  if (r.TTFBMedianMs > 0) {
    parts.push_back("TTFB median " + std::to_string(r.TTFBMedianMs) + " ms, p90 " +
                    std::to_string(r.TTFBP90Ms) + " ms");
  }
  if (r.CacheHits + r.CacheMisses > 0) {
    parts.push_back("cache " + std::to_string(r.CacheHits) + " hit / " +
                    std::to_string(r.CacheMisses) + " miss");
  }
  if (!r.DataQuality.empty()) parts.push_back("data quality warning: " + r.DataQuality.front());
  std::string text;
  for (const auto& p : parts) {
    if (!text.empty()) text += ". ";
    text += p;
  }
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

}  // namespace orvel::report
