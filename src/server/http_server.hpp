#pragma once

// The HTTP/1.1 server: plain HTTP on one address, keep-alive, one strand per
// connection. The only place that speaks the wire protocol.
//
// Until a route's guard admits a request, everything a client sends is treated as
// hostile: every wait has a limit, the number of connections is capped (at the cap the
// connection idle the longest makes room for a new one), a request body is read only
// when the handler asks for it (Request::loadBody, after the guard), and the memory held
// by request bodies across all connections is bounded.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "server/router.hpp"
#include "util/error.hpp"

namespace orvel::metrics {
class Metrics;
}

namespace orvel::server {

// Serves a request. The server calls it, reads Request::mayWait, then awaits the answer:
// a dispatcher that knows at the call that the handler never waits (as a Router does)
// clears mayWait then, and the connection is not watched for a hang-up while it runs.
using Dispatch = std::function<boost::asio::awaitable<Response>(Request&)>;

struct HttpLimits {
  // A new connection must send its first byte within this time, and a request head must
  // be complete within this time of its first byte.
  std::chrono::milliseconds headTimeout{10'000};
  // A keep-alive connection without a request is closed this long after its last answer.
  std::chrono::milliseconds idleTimeout{60'000};
  // An admitted body must keep arriving: no byte for this long closes the connection.
  std::chrono::milliseconds bodyTimeout{10'000};
  // An answer the client does not read: no write progress for this long closes it.
  std::chrono::milliseconds writeTimeout{30'000};
  // Open connections at once.
  std::size_t maxConnections = 10'000;
  // Request line and headers together.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Bytes of request bodies held in memory across all connections.
  std::size_t maxBodyMemory = std::size_t{256} << 20;
};

class HttpServer {
 public:
  // metrics, when given, counts requests by route pattern and status, open connections
  // and the connections closed by each limit.
  HttpServer(boost::asio::io_context& io, Dispatch dispatch, HttpLimits limits = {},
             std::shared_ptr<metrics::Metrics> metrics = nullptr);
  ~HttpServer();

  // Opens the listener on addr: "host:port", ":port" (every interface) or "[v6]:port".
  // Errors read like "listen tcp :8090: bind: address already in use".
  Status listen(std::string_view addr);

  // Starts accepting on the io_context. Temporary accept failures (out of descriptors,
  // aborted connections) are retried with a pause; a lasting one ends serving through
  // onFatal.
  void start(std::function<void(Error)> onFatal);

  // The port the listener is bound to (useful after listening on port 0).
  unsigned short port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvel::server
