#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "server/router.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace orvel::server {

// The server configuration, filled once at start-up and read-only afterwards.
struct Config {
  std::string Addr;
  std::string AdminToken;  // empty: no admin token exists
  std::shared_ptr<const store::Store> Store;
};

class Server {
 public:
  static std::unique_ptr<Server> New(Config config);

  // Serves until serving fails (the listener cannot be opened, accepting fails for
  // good) and returns that error.
  Error ListenAndServe();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

 private:
  explicit Server(Config config);
  void routes();

  Config cfg;
  Router mux;
  std::stop_source cancel;  // the serving run's signal
  boost::asio::io_context ioc;
};

}  // namespace orvel::server
