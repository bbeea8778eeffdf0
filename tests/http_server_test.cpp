// The HTTP server in process, with handlers of the test's own: what a failing handler
// or blocking job turns into on the wire.

#include "server/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/api.hpp"
#include "server/async.hpp"
#include "support/http.hpp"

namespace orvel::server {
namespace {

namespace asio = boost::asio;

// An HttpServer on a loopback port, served by two I/O threads.
class Served {
 public:
  explicit Served(Dispatch dispatch)
      : work_(asio::make_work_guard(ioc_)), http_(ioc_, std::move(dispatch)) {
    EXPECT_TRUE(http_.listen("127.0.0.1:0"));
    http_.start([](Error) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Served() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return http_.port(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  HttpServer http_;
  std::vector<std::thread> threads_;
};

TEST(HttpServer, WhatAHandlerThrowsIsAnswered500AndLogged) {
  BlockingPool pool(2);
  Served s([&pool](Request& req) -> asio::awaitable<Response> {
    if (req.path == "/direct") throw std::runtime_error("handler broke");
    if (req.path == "/pool") {
      co_await runBlocking(pool, []() -> int { throw std::runtime_error("job broke"); });
    }
    co_return errorResponse(200, "fine");
  });

  for (const char* path : {"/direct", "/pool"}) {
    testing::internal::CaptureStderr();
    const auto r = test::httpRequest(s.port(), "GET", path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "{\"error\":\"internal error\"}\n") << path;
    EXPECT_NE(log.find(std::string("request GET ") + path + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("broke"), std::string::npos) << log;
  }
  // The server and the pool carry on.
  EXPECT_EQ(test::httpRequest(s.port(), "GET", "/other").status, 200);
}

}  // namespace
}  // namespace orvel::server
