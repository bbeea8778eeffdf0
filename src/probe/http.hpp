#pragma once

// One HTTP GET of one target URL, turned into an Observation: status, final URL, the
// duration of each phase, body size, cache classification and a few headers. Refuses to
// connect to any address that is not public, at the moment of connecting.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "model/records.hpp"

namespace orvel::probe {

// Runs a blocking function (name resolution) off the probe engine's thread; the server
// hands its blocking pool in here.
using BlockingRunner = std::function<void(std::function<void()>)>;

class HTTP {
 public:
  // timeout: the overall limit of one exchange (connection, request, every redirect,
  // reading the body). Proxy variables and SSL_CERT_FILE / SSL_CERT_DIR are read here,
  // once. Without a runner, each name resolution gets a short-lived thread of its own.
  static std::shared_ptr<HTTP> NewHTTP(std::chrono::milliseconds timeout,
                                       BlockingRunner blocking = {});
  ~HTTP();

  // Starts one measurement; `done` is called exactly once with the observation, on the
  // probe's own thread (keep it short: it holds up every other probe), or on the
  // caller's thread when the probe is already shutting down. Never fails: failures are
  // in `error`. Ending `cancel` aborts the exchange in progress.
  void MeasureAsync(std::stop_token cancel, std::string targetID, std::string url, std::string kind,
                    std::function<void(model::Observation)> done);

  // The blocking form, for callers that may wait (tests, tools); never from a `done`.
  model::Observation Measure(std::stop_token cancel, std::string targetID, std::string url,
                             std::string kind);

  // The observation keeps its phases in whole (truncated) milliseconds; these are the
  // same two figures at the clock's own precision, for callers that compare the probe's
  // timing with another tool's. -1 µs: the phase was not reached.
  struct PreciseTimes {
    std::chrono::microseconds ttfb{-1};
    std::chrono::microseconds total{-1};
  };
  struct Timed {
    model::Observation observation;
    PreciseTimes times;
  };
  void MeasureAsync(std::stop_token cancel, std::string targetID, std::string url, std::string kind,
                    std::function<void(model::Observation, PreciseTimes)> done);
  Timed MeasureTimed(std::stop_token cancel, std::string targetID, std::string url,
                     std::string kind);

  struct Engine;  // the thread that owns the transfer handles and the connection pool

 private:
  explicit HTTP(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

}  // namespace orvel::probe
