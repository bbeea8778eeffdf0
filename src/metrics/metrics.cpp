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

const Histogram::BucketBoundaries& requestBuckets() {
  static const Histogram::BucketBoundaries b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

const Histogram::BucketBoundaries& probeBuckets() {
  static const Histogram::BucketBoundaries b{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  return b;
}

enum ProbeOutcome { kAnswered, kRefused, kTimedOut, kFailed };

ProbeOutcome outcomeOf(const model::Observation& obs) {
  if (obs.Error.empty()) return kAnswered;
  if (obs.Error.find("resolved to a private or local address") != std::string::npos)
    return kRefused;
  if (obs.Error.find("context deadline exceeded") != std::string::npos) return kTimedOut;
  return kFailed;
}

constexpr unsigned kCodes = 600;

}  // namespace

// The series of one route, made at start-up; a counter per status code is made the
// first time that code is answered and then found without a lock.
struct Metrics::Route {
  std::string pattern;
  prometheus::Histogram* seconds = nullptr;
  std::array<std::atomic<prometheus::Counter*>, kCodes> byCode{};
};

struct Metrics::Target {
  prometheus::Gauge* up = nullptr;
  prometheus::Gauge* status = nullptr;
  prometheus::Gauge* ttfb = nullptr;
  prometheus::Gauge* total = nullptr;
  prometheus::Gauge* certExpiry = nullptr;  // only once known
};

Metrics::Metrics(std::string_view version) : registry_(std::make_shared<prometheus::Registry>()) {
  auto& reg = *registry_;
  prometheus::BuildGauge()
      .Name("orvel_build_info")
      .Help("The running build; the value is always 1.")
      .Register(reg)
      .Add({{"version", std::string(version)}})
      .Set(1);
  requests_ = &prometheus::BuildCounter()
                   .Name("orvel_http_requests_total")
                   .Help("HTTP requests answered, by route pattern and status code.")
                   .Register(reg);
  requestSeconds_ = &prometheus::BuildHistogram()
                         .Name("orvel_http_request_duration_seconds")
                         .Help("Time from a complete request head to the answer, by route pattern.")
                         .Register(reg);
  openConnections_ = &prometheus::BuildGauge()
                          .Name("orvel_http_open_connections")
                          .Help("Client connections open now.")
                          .Register(reg)
                          .Add({});
  auto& closed = prometheus::BuildCounter()
                     .Name("orvel_http_connections_closed_by_limit_total")
                     .Help("Connections the server closed because a limit was reached.")
                     .Register(reg);
  const char* limits[] = {"head_timeout", "idle_timeout", "body_timeout", "write_timeout",
                          "connection_cap"};
  for (std::size_t i = 0; i < closedByLimit_.size(); ++i) {
    closedByLimit_[i] = &closed.Add({{"limit", limits[i]}});
  }
  auto& probes = prometheus::BuildCounter()
                     .Name("orvel_probes_total")
                     .Help("Probes made by schedulers and runs on request, by outcome.")
                     .Register(reg);
  const char* outcomes[] = {"answered", "refused", "timed_out", "failed"};
  for (std::size_t i = 0; i < probes_.size(); ++i)
    probes_[i] = &probes.Add({{"outcome", outcomes[i]}});
  probeSeconds_ = &prometheus::BuildHistogram()
                       .Name("orvel_probe_duration_seconds")
                       .Help("Total time of a probe, redirects included.")
                       .Register(reg)
                       .Add({}, probeBuckets());
  keySetFetches_ = &prometheus::BuildCounter()
                        .Name("orvel_key_set_fetches_total")
                        .Help("Key-set fetches, by verifier and result.")
                        .Register(reg);
  auto& appends = prometheus::BuildCounter()
                      .Name("orvel_log_appends_total")
                      .Help("Observations appended to the daily logs.")
                      .Register(reg);
  appendedLines_ = &appends.Add({});
  appendFailures_ = &prometheus::BuildCounter()
                         .Name("orvel_log_append_failures_total")
                         .Help("Appends to the daily logs that failed.")
                         .Register(reg)
                         .Add({});
  scheduled_ = &prometheus::BuildGauge()
                    .Name("orvel_scheduled_measurements")
                    .Help("Measurements with a running scheduler.")
                    .Register(reg)
                    .Add({});
  auto target = [&](const char* name, const char* help) {
    return &prometheus::BuildGauge().Name(name).Help(help).Register(reg);
  };
  targetUp_ = target("orvel_target_success",
                     "1 when the latest probe of the target got an answer below 400, else 0.");
  targetStatus_ = target("orvel_target_status_code", "Status code of the latest probe (0: none).");
  targetTTFB_ = target("orvel_target_ttfb_seconds", "Time to first byte of the latest probe.");
  targetTotal_ = target("orvel_target_total_seconds", "Total time of the latest probe.");
  targetCertExpiry_ =
      target("orvel_target_certificate_expiry_timestamp_seconds",
             "Expiry of the target's certificate as seen by the latest https probe.");

  addRoute("unmatched");
}

Metrics::~Metrics() = default;

void Metrics::addRoute(std::string_view pattern) {
  if (routes_.contains(pattern)) return;
  auto r = std::make_unique<Route>();
  r->pattern = std::string(pattern);
  r->seconds = &requestSeconds_->Add({{"route", r->pattern}}, requestBuckets());
  routes_.emplace(r->pattern, std::move(r));
}

void Metrics::request(std::string_view pattern, unsigned status, std::chrono::nanoseconds took) {
  auto it = routes_.find(pattern.empty() ? std::string_view("unmatched") : pattern);
  if (it == routes_.end()) it = routes_.find(std::string_view("unmatched"));
  Route& r = *it->second;
  const unsigned code = status < kCodes ? status : 0;
  prometheus::Counter* c = r.byCode[code].load(std::memory_order_acquire);
  if (!c) {
    // Family::Add hands back the one counter of these labels, whoever asks first.
    c = &requests_->Add({{"route", r.pattern}, {"code", std::to_string(status)}});
    r.byCode[code].store(c, std::memory_order_release);
  }
  c->Increment();
  r.seconds->Observe(std::chrono::duration<double>(took).count());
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
                    const model::Observation& obs) {
  probes_[outcomeOf(obs)]->Increment();
  probeSeconds_->Observe(static_cast<double>(obs.TotalMs) / 1000.0);
  if (obs.TargetID.empty()) return;

  std::string key = std::string(owner) + "/" + std::string(measurement);
  std::lock_guard lock(targetsMu_);
  auto& target = targets_[key][obs.TargetID];
  if (!target.up) {
    const prometheus::Labels labels{{"owner", std::string(owner)},
                                    {"measurement", std::string(measurement)},
                                    {"target", obs.TargetID}};
    target.up = &targetUp_->Add(labels);
    target.status = &targetStatus_->Add(labels);
    target.ttfb = &targetTTFB_->Add(labels);
    target.total = &targetTotal_->Add(labels);
    if (obs.CertNotAfterMs != 0) target.certExpiry = &targetCertExpiry_->Add(labels);
  } else if (obs.CertNotAfterMs != 0 && !target.certExpiry) {
    target.certExpiry = &targetCertExpiry_->Add({{"owner", std::string(owner)},
                                                 {"measurement", std::string(measurement)},
                                                 {"target", obs.TargetID}});
  }
  target.up->Set(obs.Error.empty() && obs.Status > 0 && obs.Status < 400 ? 1 : 0);
  target.status->Set(static_cast<double>(obs.Status));
  target.ttfb->Set(static_cast<double>(obs.TTFBMs) / 1000.0);
  target.total->Set(static_cast<double>(obs.TotalMs) / 1000.0);
  if (target.certExpiry && obs.CertNotAfterMs != 0) {
    target.certExpiry->Set(static_cast<double>(obs.CertNotAfterMs / 1000));
  }
}

void Metrics::forgetMeasurement(std::string_view owner, std::string_view measurement) {
  std::string key = std::string(owner) + "/" + std::string(measurement);
  std::lock_guard lock(targetsMu_);
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  for (auto& [id, t] : it->second) {
    targetUp_->Remove(t.up);
    targetStatus_->Remove(t.status);
    targetTTFB_->Remove(t.ttfb);
    targetTotal_->Remove(t.total);
    if (t.certExpiry) targetCertExpiry_->Remove(t.certExpiry);
  }
  targets_.erase(it);
}

void Metrics::scheduledMeasurements(std::int64_t count) {
  scheduled_->Set(static_cast<double>(count));
}

void Metrics::keySetFetch(std::string_view verifier, bool ok) {
  keySetFetches_->Add({{"verifier", std::string(verifier)}, {"result", ok ? "ok" : "error"}})
      .Increment();
}

void Metrics::logAppends(std::uint64_t lines, bool failed) {
  if (lines > 0) appendedLines_->Increment(static_cast<double>(lines));
  if (failed) appendFailures_->Increment();
}

std::string Metrics::expose() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace orvel::metrics
