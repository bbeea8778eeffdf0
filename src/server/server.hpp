#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "auth/auth.hpp"
#include "metrics/metrics.hpp"
#include "probe/http.hpp"
#include "server/access.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/scheduling.hpp"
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

  Config config_;
  Router router_;
  boost::asio::io_context io_;  // I/O threads: connections, timers, scheduler tasks
  BlockingPool pool_;           // file work, report building
  // The probe's name lookups, apart from file work: a resolver that hangs holds up
  // probes, not appends, reports or writes of definitions.
  BlockingPool resolverPool_;
  Access access_;  // the guards, with their own threads for token checks
  std::shared_ptr<probe::HTTP> probe_;
  std::stop_source cancel_;  // the serving run's signal
  Scheduling scheduling_;    // runs `measure` on each enabled measurement's schedule
};

}  // namespace orvel::server
