#pragma once

// The HTTP/1.1 server: plain HTTP on one address, keep-alive, one strand per
// connection. The only place that speaks the wire protocol.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "server/router.hpp"
#include "util/error.hpp"

namespace orvel::server {

using Dispatch = std::function<boost::asio::awaitable<Response>(Request&)>;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Dispatch dispatch);
  ~HttpServer();

  // Opens the listener on addr: "host:port", ":port" (every interface) or "[v6]:port".
  // Errors read like "listen tcp :8090: bind: address already in use".
  Status listen(std::string_view addr);

  // Starts accepting on the io_context. Temporary accept failures (out of descriptors,
  // aborted connections) are retried with a growing pause; a lasting one ends serving
  // through onFatal.
  void start(std::function<void(Error)> onFatal);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvel::server
