#pragma once

// The schedulers: one timer-driven task per enabled measurement, living on the I/O
// threads; a run waiting on the network holds no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "model/records.hpp"
#include "store/store.hpp"
#include "util/blocking_pool.hpp"
#include "util/error.hpp"

namespace orvel::server {

// The outcome of one run: the observations appended, and the error that ended the run
// early, if any (they can come together: an append that failed half-way).
struct MeasureResult {
  std::vector<model::Observation> observations;
  std::optional<Error> error;
};

// A cancellation signal that also ends when its parent ends.
class ChildSignal {
 public:
  explicit ChildSignal(std::stop_token parent);
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;
  void cancel() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// The scheduler's interval for a definition: intervalSeconds, at least 60 seconds.
std::chrono::nanoseconds schedulerInterval(std::int64_t intervalSeconds);

// The table of scheduler tasks, one per enabled measurement, keyed "owner/id".
class Scheduling {
 public:
  // One run of a measurement, as a task does it at each tick.
  using Run = std::function<boost::asio::awaitable<MeasureResult>(
      std::stop_token cancel, std::string owner, std::string id)>;

  Scheduling(boost::asio::io_context& io, std::shared_ptr<const store::Store> store,
             std::shared_ptr<metrics::Metrics> metrics, Run run);

  Scheduling(const Scheduling&) = delete;
  Scheduling& operator=(const Scheduling&) = delete;

  // Starts a task for each enabled measurement of the owners found in the store and
  // named in ORVEL_OWNERS; every task (also those scheduled later) ends with ctx.
  void start(const std::stop_token& ctx);
  // Ends the task of m's measurement, if any, and starts a new one when m is enabled and
  // the schedulers have started.
  void schedule(const model::Measurement& m);
  // Returns when every task has ended (after the start signal ended).
  void wait() { tasks_.wait(); }

 private:
  boost::asio::awaitable<void> task(std::chrono::nanoseconds interval,
                                    std::shared_ptr<ChildSignal> signal, std::string owner,
                                    std::string id, std::string key);

  boost::asio::io_context& io_;
  const std::shared_ptr<const store::Store> store_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  const Run run_;
  WaitGroup tasks_;  // running scheduler tasks
  std::mutex mu_;    // guards started_ and tasksByKey_
  std::optional<std::stop_token> started_;
  std::map<std::string, std::shared_ptr<ChildSignal>> tasksByKey_;
};

}  // namespace orvel::server
