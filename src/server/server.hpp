#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "metrics/metrics.hpp"
#include "probe/http.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "store/store.hpp"
#include "util/blocking_pool.hpp"
#include "util/error.hpp"

namespace orvel::server {

// The server configuration, filled once at start-up and read-only afterwards.
struct Config {
  std::string Addr;
  std::string AdminToken;  // empty: no admin token exists
  std::shared_ptr<const store::Store> Store;
  std::shared_ptr<auth::Verifier> Verifier;                // absent: no workload tokens
  std::shared_ptr<auth::ServiceVerifier> ServiceVerifier;  // absent: no service tokens
  // What any one client may take of the server: time limits, connections, body memory.
  // The connection cap is lowered at start-up to leave descriptors for logs, probes and
  // key-set fetches.
  HttpLimits Limits;
  // The figures GET /metrics serves; made by the server when absent.
  std::shared_ptr<metrics::Metrics> Metrics;
};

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

class Server {
 public:
  static std::unique_ptr<Server> New(Config config);

  // Starts the schedulers, then serves until serving fails (the listener cannot be
  // opened, accepting fails for good); then ends every scheduler task, waits for them
  // and returns the serving error.
  Error ListenAndServe();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

 private:
  explicit Server(Config config);
  void routes();
  Error serve();

  // Guards: admit a request or answer its refusal themselves.
  Handler admin(Handler next, std::string role);
  Handler authorized(std::string role, Handler next, std::string scope);

  // Admin endpoints.
  boost::asio::awaitable<Response> putMeasurement(Request& req);
  boost::asio::awaitable<Response> putTrust(Request& req);
  boost::asio::awaitable<Response> putBatch(Request& req);
  boost::asio::awaitable<Response> runMeasurement(Request& req);
  // Read endpoints.
  boost::asio::awaitable<Response> listMeasurements(Request& req);
  boost::asio::awaitable<Response> getReport(Request& req);
  // GET /metrics: the Prometheus text exposition.
  boost::asio::awaitable<Response> getMetrics(Request& req);

  // Reads the definition afresh, probes each target in order and appends each
  // observation; stops at the first failed append.
  boost::asio::awaitable<MeasureResult> measure(std::stop_token cancel, std::string owner,
                                                std::string id);
  void startSchedulers(std::stop_token ctx);
  void scheduleMeasurement(const model::Measurement& m);
  boost::asio::awaitable<void> schedulerTask(std::chrono::nanoseconds interval,
                                             std::shared_ptr<ChildSignal> signal, std::string owner,
                                             std::string id, std::string key);

  Config cfg;
  Router mux;
  boost::asio::io_context ioc;  // I/O threads: connections, timers, scheduler tasks
  BlockingPool pool;            // file work, report building
  // The probe's name lookups, apart from file work: a resolver that hangs holds up
  // probes, not appends, reports or writes of definitions.
  BlockingPool resolverPool;
  // Token checks, kept apart: requests with made-up key ids each wait on a key-set fetch,
  // and they must not hold up observation appends, reports or probes. Each verifier has
  // its own threads, so a hanging key-set server of one never holds up the other.
  BlockingPool serviceAuthPool;
  BlockingPool workloadAuthPool;
  std::shared_ptr<probe::HTTP> probe;
  std::stop_source cancel;  // the serving run's signal
  WaitGroup wg;             // running scheduler tasks
  std::mutex schedulerMu;   // guards schedulerCtx and schedulers
  std::optional<std::stop_token> schedulerCtx;
  std::map<std::string, std::shared_ptr<ChildSignal>> schedulers;
};

// The scheduler's interval for a definition: intervalSeconds, at least 60 seconds.
std::chrono::nanoseconds schedulerInterval(std::int64_t intervalSeconds);

}  // namespace orvel::server
