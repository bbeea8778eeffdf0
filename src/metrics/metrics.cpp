/*
 * Keeps the server's Prometheus metrics: the constructor registers every family in one registry
 * and keeps pointers to its series, the recording methods update them, and expose serializes the
 * registry as text. Request series are grouped per route given to addRoute. request reads the
 * route table without a lock and never adds to it, counting empty or unknown patterns under the
 * "unmatched" route made by the constructor. Per-target probe gauges are created on first use
 * under targetsMutex_, keyed by owner/measurement and target id, and forgetMeasurement removes
 * them from their families.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace orvel::metrics {

namespace {

using prometheus::Histogram;

// Request latency buckets in seconds, from half a millisecond to 10 s; one static set serves every
// route's histogram.
const Histogram::BucketBoundaries& requestBuckets() {
  static const Histogram::BucketBoundaries kBoundaries{
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBoundaries;
}

const Histogram::BucketBoundaries& probeBuckets() {
  static const Histogram::BucketBoundaries kBoundaries{0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                       1,    2.5,   5,    10,  20};
  return kBoundaries;
}

// The values index probes_, so their order must match the outcome labels given in the constructor.
enum ProbeOutcome { kAnswered, kRefused, kTimedOut, kFailed };

// Classifies by the error text alone: an empty error counts as answered whatever the status code;
// otherwise the message is searched for two fixed phrases before falling back to failed.
ProbeOutcome outcomeOf(const model::Observation& observation) {
  if (observation.Error.empty()) return kAnswered;
  if (observation.Error.find("resolved to a private or local address") != std::string::npos)
    return kRefused;
  if (observation.Error.find("context deadline exceeded") != std::string::npos) return kTimedOut;
  return kFailed;
}

// Size of each route's per-code table; a status of 600 or more uses slot 0.
constexpr unsigned kCodes = 600;

}  // namespace

// The series of one route, made at start-up; a counter per status code is made the
// first time that code is answered and then found without a lock.
struct Metrics::Route {
  std::string pattern;
  prometheus::Histogram* seconds = nullptr;
  // Each slot starts null; request loads it with acquire and stores it with release, so a thread
  // that sees the pointer also sees the counter behind it.
  std::array<std::atomic<prometheus::Counter*>, kCodes> byCode{};
};

// Gauges of one target of one measurement; the pointers stay usable until forgetMeasurement
// removes them from their families.
struct Metrics::Target {
  prometheus::Gauge* up = nullptr;
  prometheus::Gauge* status = nullptr;
  prometheus::Gauge* ttfb = nullptr;
  prometheus::Gauge* total = nullptr;
  prometheus::Gauge* certExpiry = nullptr;  // only once known
};

Metrics::Metrics(std::string_view version) : registry_(std::make_shared<prometheus::Registry>()) {
  auto& registry = *registry_;
  prometheus::BuildGauge()
      .Name("orvel_build_info")
      .Help("The running build; the value is always 1.")
      .Register(registry)
      .Add({{"version", std::string(version)}})
      .Set(1);
  // Has no fixed series: request adds one per route and status code when that code is first
  // answered.
  requests_ = &prometheus::BuildCounter()
                   .Name("orvel_http_requests_total")
                   .Help("HTTP requests answered, by route pattern and status code.")
                   .Register(registry);
  requestSeconds_ = &prometheus::BuildHistogram()
                         .Name("orvel_http_request_duration_seconds")
                         .Help("Time from a complete request head to the answer, by route pattern.")
                         .Register(registry);
  openConnections_ = &prometheus::BuildGauge()
                          .Name("orvel_http_open_connections")
                          .Help("Client connections open now.")
                          .Register(registry)
                          .Add({});
  auto& closed = prometheus::BuildCounter()
                     .Name("orvel_http_connections_closed_by_limit_total")
                     .Help("Connections the server closed because a limit was reached.")
                     .Register(registry);
  // closedByLimit uses the CloseReason value as an index into closedByLimit_, so the label at each
  // position names the reason with that value.
  const char* limits[] = {"head_timeout", "idle_timeout", "body_timeout", "write_timeout",
                          "connection_cap"};
  for (std::size_t i = 0; i < closedByLimit_.size(); ++i) {
    closedByLimit_[i] = &closed.Add({{"limit", limits[i]}});
  }
  auto& probes = prometheus::BuildCounter()
                     .Name("orvel_probes_total")
                     .Help("Probes made by schedulers and runs on request, by outcome.")
                     .Register(registry);
  const char* outcomes[] = {"answered", "refused", "timed_out", "failed"};
  for (std::size_t i = 0; i < probes_.size(); ++i)
    probes_[i] = &probes.Add({{"outcome", outcomes[i]}});
  probeSeconds_ = &prometheus::BuildHistogram()
                       .Name("orvel_probe_duration_seconds")
                       .Help("Total time of a probe, redirects included.")
                       .Register(registry)
                       .Add({}, probeBuckets());
  keySetFetches_ = &prometheus::BuildCounter()
                        .Name("orvel_key_set_fetches_total")
                        .Help("Key-set fetches, by verifier and result.")
                        .Register(registry);
  auto& appends = prometheus::BuildCounter()
                      .Name("orvel_log_appends_total")
                      .Help("Observations appended to the daily logs.")
                      .Register(registry);
  appendedLines_ = &appends.Add({});
  appendFailures_ = &prometheus::BuildCounter()
                         .Name("orvel_log_append_failures_total")
                         .Help("Appends to the daily logs that failed.")
                         .Register(registry)
                         .Add({});
  scheduled_ = &prometheus::BuildGauge()
                    .Name("orvel_scheduled_measurements")
                    .Help("Measurements with a running scheduler.")
                    .Register(registry)
                    .Add({});
  auto target = [&](const char* name, const char* help) {
    return &prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  };
  targetUp_ = target("orvel_target_success",
                     "1 when the latest probe of the target got an answer below 400, else 0.");
  targetStatus_ = target("orvel_target_status_code", "Status code of the latest probe (0: none).");
  targetTTFB_ = target("orvel_target_ttfb_seconds", "Time to first byte of the latest probe.");
  targetTotal_ = target("orvel_target_total_seconds", "Total time of the latest probe.");
  targetCertExpiry_ =
      target("orvel_target_certificate_expiry_timestamp_seconds",
             "Expiry of the target's certificate as seen by the latest https probe.");

  // Registering the fallback here means request always finds a route, so its iterator can be
  // dereferenced without a check.
  addRoute("unmatched");
}

Metrics::~Metrics() = default;

// A pattern already added is ignored. Each Route lives on the heap, so its address stays fixed
// while routes_ changes.
void Metrics::addRoute(std::string_view pattern) {
  if (routes_.contains(pattern)) return;
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->seconds = &requestSeconds_->Add({{"route", route->pattern}}, requestBuckets());
  routes_.emplace(route->pattern, std::move(route));
}

void Metrics::request(std::string_view pattern, unsigned status, std::chrono::nanoseconds took) {
  auto it = routes_.find(pattern.empty() ? std::string_view("unmatched") : pattern);
  if (it == routes_.end()) it = routes_.find(std::string_view("unmatched"));
  Route& route = *it->second;
  const unsigned code = status < kCodes ? status : 0;
  prometheus::Counter* counter = route.byCode[code].load(std::memory_order_acquire);
  if (!counter) {
    // Family::Add hands back the one counter of these labels, whoever asks first.
    counter = &requests_->Add({{"route", route.pattern}, {"code", std::to_string(status)}});
    route.byCode[code].store(counter, std::memory_order_release);
  }
  counter->Increment();
  // The duration is observed in seconds: 1500000 ns becomes 0.0015, which lands in the 0.0025
  // bucket.
  route.seconds->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::connectionOpened() {
  openConnections_->Increment();
}
void Metrics::connectionClosed() {
  openConnections_->Decrement();
}
void Metrics::closedByLimit(CloseReason why) {
  closedByLimit_[static_cast<std::size_t>(why)]->Increment();
}

void Metrics::probe(std::string_view owner, std::string_view measurement,
                    const model::Observation& observation) {
  // Every probe counts toward the outcome and duration totals; only a probe with a target id also
  // updates per-target gauges.
  probes_[outcomeOf(observation)]->Increment();
  probeSeconds_->Observe(static_cast<double>(observation.TotalMs) / 1000.0);
  if (observation.TargetID.empty()) return;

  // Gauges are grouped per owner/measurement so that forgetMeasurement can drop all targets of one
  // measurement together.
  std::string key = std::string(owner) + "/" + std::string(measurement);
  std::lock_guard lock(targetsMutex_);
  auto& target = targets_[key][observation.TargetID];
  // A null up gauge marks a target seen for the first time: its four gauges are made together, the
  // certificate gauge only if this probe reports an expiry.
  if (!target.up) {
    const prometheus::Labels labels{{"owner", std::string(owner)},
                                    {"measurement", std::string(measurement)},
                                    {"target", observation.TargetID}};
    target.up = &targetUp_->Add(labels);
    target.status = &targetStatus_->Add(labels);
    target.ttfb = &targetTTFB_->Add(labels);
    target.total = &targetTotal_->Add(labels);
    if (observation.CertNotAfterMs != 0) target.certExpiry = &targetCertExpiry_->Add(labels);
  } else if (observation.CertNotAfterMs != 0 && !target.certExpiry) {
    target.certExpiry = &targetCertExpiry_->Add({{"owner", std::string(owner)},
                                                 {"measurement", std::string(measurement)},
                                                 {"target", observation.TargetID}});
  }
  // Success needs no error and a status from 1 to 399: an answer of 404 sets 0, as does a failed
  // probe with status 0.
  target.up->Set(
      observation.Error.empty() && observation.Status > 0 && observation.Status < 400 ? 1 : 0);
  target.status->Set(static_cast<double>(observation.Status));
  target.ttfb->Set(static_cast<double>(observation.TTFBMs) / 1000.0);
  target.total->Set(static_cast<double>(observation.TotalMs) / 1000.0);
  if (target.certExpiry && observation.CertNotAfterMs != 0) {
    // Milliseconds become whole seconds by integer division before the conversion: 1234567 ms
    // gives 1234.
    target.certExpiry->Set(static_cast<double>(observation.CertNotAfterMs / 1000));
  }
}

// Removes each gauge of each target of the measurement from its family, then erases the entry so
// no pointer to a removed series is kept; a measurement never probed with a target leaves nothing
// to do.
void Metrics::forgetMeasurement(std::string_view owner, std::string_view measurement) {
  std::string key = std::string(owner) + "/" + std::string(measurement);
  std::lock_guard lock(targetsMutex_);
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  for (auto& [id, target] : it->second) {
    targetUp_->Remove(target.up);
    targetStatus_->Remove(target.status);
    targetTTFB_->Remove(target.ttfb);
    targetTotal_->Remove(target.total);
    if (target.certExpiry) targetCertExpiry_->Remove(target.certExpiry);
  }
  targets_.erase(it);
}

void Metrics::scheduledMeasurements(std::int64_t count) {
  scheduled_->Set(static_cast<double>(count));
}

void Metrics::keySetFetch(std::string_view verifier, bool ok) {
  // Family::Add runs on every fetch and returns the existing counter when this verifier and result
  // were seen before.
  keySetFetches_->Add({{"verifier", std::string(verifier)}, {"result", ok ? "ok" : "error"}})
      .Increment();
}

void Metrics::logAppends(std::uint64_t lines, bool failed) {
  if (lines > 0) appendedLines_->Increment(static_cast<double>(lines));
  if (failed) appendFailures_->Increment();
}

std::string Metrics::expose() const {
  // Collect gathers every registered family's values at the moment of the call.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace orvel::metrics
