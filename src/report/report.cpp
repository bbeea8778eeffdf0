#include "report/report.hpp"

#include <algorithm>
#include <cstdio>

#include "util/timefmt.hpp"

namespace orvel::report {

namespace {

constexpr std::size_t kSlowest = 10;

bool slower(const model::SlowTarget& a, const model::SlowTarget& b) { return a.TTFBMs > b.TTFBMs; }

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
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

void Builder::add(const model::Observation& o) {
  ++samples_;
  ++statusCounts_[o.Status > 0 ? std::to_string(o.Status) : std::string("error")];
  if (!o.Error.empty() || o.Status == 0) {
    ++timeouts_;
    affected_.insert(o.URL);
  } else if (o.Status >= 500) {
    ++serverErrors_;
    affected_.insert(o.URL);
  } else if (o.Status < 400) {
    ++available_;
  }
  if (o.TTFBMs > 0) {
    ttfb_.push_back(o.TTFBMs);
    // Only the ten slowest can end up in the report; ties may land in any order.
    if (slowest_.size() < kSlowest || o.TTFBMs > slowest_.front().TTFBMs) {
      slowest_.push_back({o.URL, o.TTFBMs});
      std::push_heap(slowest_.begin(), slowest_.end(), slower);
      if (slowest_.size() > kSlowest) {
        std::pop_heap(slowest_.begin(), slowest_.end(), slower);
        slowest_.pop_back();
      }
    }
  }
  if (o.Cache == "hit") ++hits_;
  else if (o.Cache == "miss") ++misses_;
  else ++unknown_;
}

model::Report Builder::finish(std::string owner, std::string measurementID, Instant from, Instant to,
                              const std::optional<model::Batch>& latestBatch,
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
  r.StatusCounts = std::move(statusCounts_);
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
