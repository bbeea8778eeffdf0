// The HTTP server in process, with handlers of the test's own: what a failing handler
// or blocking job turns into on the wire.

#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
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

// A client connection driven step by step.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { hangUp(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void hangUp() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // What arrives until `count` copies of `marker` were seen, the server closed, or 10 s
  // passed.
  std::string readUntil(const std::string& marker, int count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto seen = [&] {
      int n = 0;
      for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
      return n;
    };
    while (seen() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// While a handler runs the server watches its connection for a client that goes away.
// Bytes of a next request on that connection are no hang-up: the request in progress
// goes on, and the next one is answered after it.
TEST(HttpServer, RequestPipelinedBehindARunningOneIsNoHangUp) {
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::mutex mu;
  std::vector<std::string> outcomes;
  Served s([&](Request& req) -> asio::awaitable<Response> {
    if (req.path == "/quick") co_return errorResponse(200, "quick");
    if (req.path == "/body") {
      if (auto refused = co_await req.loadBody()) co_return *refused;
    }
    const int number = ++started;
    // Until the test lets it go or the request is cancelled (10 s at most).
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && released.load() < number && !req.cancel.stop_requested(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::string outcome = req.cancel.stop_requested() ? "canceled" : "finished";
    {
      std::lock_guard lock(mu);
      outcomes.push_back(outcome);
    }
    co_return errorResponse(200, outcome);
  });

  const std::string quick = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    bool together;  // the next request in the same write, else once the handler runs
    bool hangUp;    // instead of a next request the client goes away
  };
  const Case cases[] = {
      {"sent in one write", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"sent while the handler runs", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
      {"behind a body the handler read",
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", false, false},
      {"the client goes away instead", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
  };
  for (const auto& c : cases) {
    const int startedBefore = started.load();
    Client client(s.port());
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.send(c.together ? c.first + quick : c.first)) << c.name;
    for (int i = 0; i < 1000 && started.load() == startedBefore; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(started.load(), startedBefore + 1) << c.name;
    if (c.hangUp) {
      client.hangUp();
    } else {
      if (!c.together) {
        ASSERT_TRUE(client.send(quick)) << c.name;
      }
      // A second for the watch to mistake the next request for a hang-up: many times
      // what noticing a real one takes.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      released = started.load();
    }
    if (!c.hangUp) {
      const std::string answers = client.readUntil("HTTP/1.1 200", 2);
      const auto first = answers.find("{\"error\":\"finished\"}");
      const auto second = answers.find("{\"error\":\"quick\"}");
      EXPECT_NE(first, std::string::npos) << c.name << ": " << answers;
      EXPECT_NE(second, std::string::npos) << c.name << ": " << answers;
      EXPECT_LT(first, second) << c.name;
    }
    // The handler's own account, however the answers went.
    for (int i = 0; i < 2400; ++i) {
      {
        std::lock_guard lock(mu);
        if (outcomes.size() == static_cast<std::size_t>(started.load())) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(started.load())) << c.name;
    EXPECT_EQ(outcomes.back(), c.hangUp ? "canceled" : "finished") << c.name;
  }
}

}  // namespace
}  // namespace orvel::server
