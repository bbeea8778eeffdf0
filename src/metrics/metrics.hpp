#pragma once

// The server's own figures for a Prometheus scrape: requests, connections, probes,
// key-set fetches, log appends, schedulers, and the latest result of every target probed
// since start-up. Label values come only from validated names (owners, ids, route
// patterns), never from raw paths or URLs, so the number of series is bounded by the
// definitions.
//
// Thread-safe; the request path touches only atomics and metrics made in advance.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace orvel::metrics {

// Why the server closed a connection, for the connections-closed counter.
enum class CloseReason { HeadTimeout, IdleTimeout, BodyTimeout, WriteTimeout, Evicted };

class Metrics {
 public:
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Makes the series of a route pattern. Only before serving starts: requests find
  // their route without a lock. A request no route matched counts as "unmatched".
  void addRoute(std::string_view pattern);

  void request(std::string_view route, unsigned status, std::chrono::nanoseconds took);
  void connectionOpened();
  void connectionClosed();
  void closedByLimit(CloseReason why);

  // A probe made by a scheduler or a run on request.
  void probe(std::string_view owner, std::string_view measurement,
             const model::Observation& observation);
  // The measurement was replaced or disabled: its targets' latest results go.
  void forgetMeasurement(std::string_view owner, std::string_view measurement);
  void scheduledMeasurements(std::int64_t count);

  void keySetFetch(std::string_view verifier, bool ok);
  void logAppends(std::uint64_t lines, bool failed);

  // The Prometheus text exposition of everything above.
  std::string expose() const;

 private:
  struct Route;
  struct Target;

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* requestSeconds_;
  prometheus::Gauge* openConnections_;
  std::array<prometheus::Counter*, 5> closedByLimit_{};
  std::array<prometheus::Counter*, 4> probes_{};  // answered, refused, timed out, failed
  prometheus::Histogram* probeSeconds_;
  prometheus::Family<prometheus::Counter>* keySetFetches_;
  prometheus::Counter* appendedLines_;
  prometheus::Counter* appendFailures_;
  prometheus::Gauge* scheduled_;
  prometheus::Family<prometheus::Gauge>* targetUp_;
  prometheus::Family<prometheus::Gauge>* targetStatus_;
  prometheus::Family<prometheus::Gauge>* targetTTFB_;
  prometheus::Family<prometheus::Gauge>* targetTotal_;
  prometheus::Family<prometheus::Gauge>* targetCertExpiry_;

  std::map<std::string, std::unique_ptr<Route>, std::less<>> routes_;  // fixed after start-up

  std::mutex targetsMutex_;
  // owner "/" measurement -> target id -> its series
  std::map<std::string, std::map<std::string, Target>, std::less<>> targets_;
};

}  // namespace orvel::metrics
