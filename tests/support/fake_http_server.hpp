#pragma once

// A small HTTP/1.1 server on a loopback port for tests that need something to talk to
// (key-set endpoints, token endpoints). Every request goes to a handler; the server
// records what it received and answers with Connection: close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  // Waited before anything is written; cut short when the server stops.
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

  // Replaces the handler for requests that arrive from now on.
  void setHandler(Handler handler);

  std::size_t requestCount() const;
  std::vector<FakeRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);
  Handler currentHandler() const;

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace orvel::test
