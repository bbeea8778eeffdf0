/*
 * Assembles and runs the service. `Server::New` constructs it, registers every route and announces
 * each pattern to the metrics. `ListenAndServe` raises the descriptor limit, caps connections,
 * starts the I/O threads and the schedulers, then blocks in `serve` until the HTTP server reports
 * a failure. It then shuts everything down in a fixed order. Helpers for bearer tokens, body text
 * and JSON answers serve the endpoint handlers.
 */
#include "server/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cctype>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/api.hpp"
#include "server/http_server.hpp"
#include "util/text.hpp"

namespace orvel::server {

namespace {

// Every probe in flight and every client connection is a descriptor: use what the
// hard limit allows. Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit() {
  rlimit lim{};
  // 1024 is assumed when the limit cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = raised.rlim_max;
    // The raised limit is adopted only if setrlimit succeeded.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited soft limit is reported as 1048576.
  if (lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// Client connections may use the descriptors that remain once logs, probes, key-set
// fetches and the process's own files have a quarter of them (at least 256).
std::size_t connectionCap(std::size_t wanted, std::size_t openFiles) {
  const std::size_t reserve = std::max<std::size_t>(256, openFiles / 4);
  // Example: 1024 descriptors reserve 256 and leave room for 768; 200 descriptors reserve 256,
  // more than exist, so room falls to 100. The result is at least 1.
  const std::size_t room = openFiles > reserve ? openFiles - reserve : openFiles / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

unsigned ioThreadCount() {
  // hardware_concurrency may return 0; at least two threads are used.
  return std::max(2u, std::thread::hardware_concurrency());
}

// Enough for bursts of name resolutions and file appends of many runs at once; threads
// come and go with the load.
constexpr std::size_t kBlockingThreads = 64;
// Report building and file work yield the processor to the I/O threads under load.
constexpr int kBlockingNice = 5;
// Name lookups in flight at once; more wait their turn (and give up when their probe
// ends first).
constexpr std::size_t kResolverThreads = 32;
constexpr auto kProbeTimeout = std::chrono::seconds(20);

boost::asio::awaitable<Response> health(Request&) {
  Response res;
  writeJSONText(res, 200, R"({"ok":true})");
  co_return res;
}

}  // namespace

std::string bearer(const Request& req) {
  const std::string_view v = req.header("Authorization");
  // The prefix is matched exactly and case-sensitively; any other header yields an empty token.
  if (v.size() < 7 || v.substr(0, 7) != "Bearer ") return {};
  return std::string(trimASCIISpace(v.substr(7)));
}

Result<std::string_view> bodyText(std::string_view body) {
  // An oversized body is cut to kMaxBodyBytes rather than refused; a whitespace-only body is an
  // error.
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  if (trimASCIISpace(body).empty()) return fail("request body is empty");
  return body;
}

void writeJSONText(Response& res, unsigned status, std::string compactJSON) {
  res.status = status;
  res.contentType = "application/json";
  res.body = std::move(compactJSON);
  res.body += '\n';
}

void writeError(Response& res, unsigned status, std::string_view message) {
  // The message goes through the JSON writer rather than being pasted into text.
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  writeJSONText(res, status, w.take());
}

// Members initialize in declaration order, so config_ is ready for access_ and scheduling_. The
// lambdas capture this, which New's heap allocation keeps stable.
Server::Server(Config config)
    : config_(std::move(config)),
      io_(static_cast<int>(ioThreadCount())),
      pool_(kBlockingThreads, std::chrono::seconds(30), kBlockingNice),
      resolverPool_(kResolverThreads),
      access_(config_.AdminToken, config_.Store, config_.Verifier, config_.ServiceVerifier),
      probe_(probe::HTTP::NewHTTP(
          std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
          [this](std::function<void()> work) { resolverPool_.post(std::move(work)); })),
      scheduling_(io_, config_.Store, config_.Metrics,
                  [this](std::stop_token stop, std::string owner, std::string id) {
                    return measure(std::move(stop), std::move(owner), std::move(id));
                  }) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(Config config) {
  if (!config.Metrics) config.Metrics = std::make_shared<metrics::Metrics>("unknown");
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> s(new Server(std::move(config)));
  s->routes();
  // Must follow routes(), or no pattern would be registered with the metrics.
  for (const auto& pattern : s->router_.patterns()) s->config_.Metrics->addRoute(pattern);
  return s;
}

void Server::routes() {
  router_.handle("GET", "/health", health, Waits::Never);
  auto bind = [this](auto member) {
    // Turns a member-function pointer into a Handler bound to this server.
    return [this, member](Request& req) { return (this->*member)(req); };
  };
  // withBody sits inside the admin guard, so a refused request never has its body read.
  router_.handle("PUT", "/v1/admin/owners/{owner}/measurements/{id}",
                 access_.admin(withBody(bind(&Server::putMeasurement)), "measurements:write"));
  router_.handle("PUT", "/v1/admin/owners/{owner}/trust",
                 access_.admin(withBody(bind(&Server::putTrust)), "trust:write"));
  router_.handle("POST", "/v1/admin/owners/{owner}/measurements/{id}/run",
                 access_.admin(bind(&Server::runMeasurement), "measurements:run"));
  router_.handle("POST", "/v1/admin/owners/{owner}/measurements/{id}/batches",
                 access_.admin(withBody(bind(&Server::putBatch)), "batches:write"));
  router_.handle("GET", "/v1/owners/{owner}/measurements",
                 access_.authorized("measurements:read", bind(&Server::listMeasurements),
                                    "orvel:measurements:read"));
  router_.handle(
      "GET", "/v1/owners/{owner}/measurements/{id}/report",
      access_.authorized("reports:read", bind(&Server::getReport), "orvel:reports:read"));
  router_.handle("GET", "/metrics", access_.admin(bind(&Server::getMetrics), "metrics:read"));
}

Error Server::ListenAndServe() {
  // A fresh source, so a second call does not start already stopped.
  cancel_ = std::stop_source();
  config_.Limits.maxConnections =
      connectionCap(config_.Limits.maxConnections, raiseOpenFileLimit());

  auto work = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < ioThreadCount(); ++i) threads.emplace_back([this] { io_.run(); });

  // Every scheduler task ends when cancel_ is stopped.
  scheduling_.start(cancel_.get_token());
  Error failure = serve();

  // The order matters: tasks run on the I/O threads, so they must be signalled and waited for
  // before the work guard is released and io_ is stopped, and the threads are joined last.
  cancel_.request_stop();
  scheduling_.wait();
  work.reset();
  io_.stop();
  for (auto& t : threads) t.join();
  return failure;
}

Error Server::serve() {
  HttpServer http(
      io_, [this](Request& req) { return router_.dispatch(req); }, config_.Limits, config_.Metrics);
  if (auto st = http.listen(config_.Addr); !st) return st.error();
  // call_once lets only the first error set the promise; a second set_value would throw.
  auto failed = std::make_shared<std::promise<Error>>();
  auto once = std::make_shared<std::once_flag>();
  auto result = failed->get_future();
  http.start(
      [failed, once](Error e) { std::call_once(*once, [&] { failed->set_value(std::move(e)); }); });
  // Blocks the calling thread until the HTTP server reports its first failure.
  return result.get();
}

}  // namespace orvel::server
