// What one client may take of the server: time limits on every wait, the connection
// cap, guards that run before a body is read, and the memory bound of bodies. Each test
// runs the real binary with small limits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "limits-admin-token";

struct LimitedServer {
  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> proc;

  explicit LimitedServer(EnvChanges env) {
    env["ORVEL_ADMIN_TOKEN"] = kAdmin;
    proc = startServer({"-data", dir.path() + "/data"}, env, port);
    EXPECT_TRUE(waitHealthy(port)) << proc->stderrText();
  }
};

// A client connection driven byte by byte.
class Conn {
 public:
  explicit Conn(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives within `limit`; stops early at the end of the stream (then
  // closedByPeer() is true) or once `until` has been seen.
  std::string read(std::chrono::milliseconds limit, const std::string& until = "") {
    std::string out;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!until.empty() && out.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closedByPeer() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(Limits, ConnectionsThatDoNotSendTheirHeadInTimeAreClosed) {
  LimitedServer s(EnvChanges{{"ORVEL_HEADER_TIMEOUT_MS", "600"}});

  Conn silent(s.port);
  Conn trickle(s.port);
  ASSERT_TRUE(silent.connected() && trickle.connected());
  const auto start = Clock::now();
  // A head that keeps arriving, one byte at a time, is still bounded as a whole.
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool trickling = true;
  std::thread feeder([&] {
    for (std::size_t i = 0; trickling && i < 200; ++i) {
      if (!trickle.send(std::string(1, i < head.size() ? head[i] : 'a'))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  trickle.read(8s);
  const double trickleClosed = secondsSince(start);
  trickling = false;
  feeder.join();
  silent.read(8s);
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(trickle.closedByPeer());
  // The head limit (first byte, then the rest) plus a wide margin; a server without the
  // limit keeps both open for the whole 8 s wait.
  EXPECT_LT(trickleClosed, 4.0);

  // The server is still there for a client that behaves.
  EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

TEST(Limits, IdleKeepAliveConnectionIsClosedAfterItsLastAnswer) {
  LimitedServer s(EnvChanges{{"ORVEL_IDLE_TIMEOUT_MS", "500"}});
  Conn c(s.port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = c.read(5s, "{\"ok\":true}\n");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_FALSE(c.closedByPeer());
  // Kept alive for a while, then closed.
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.read(5s, "{\"ok\":true}\n").find("200 OK"), std::string::npos);
  c.read(8s);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Limits, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  LimitedServer s(EnvChanges{{"ORVEL_MAX_CONNECTIONS", "6"}, {"ORVEL_HEADER_TIMEOUT_MS", "60000"}});
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(held.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\nHost:"));
    }
    std::this_thread::sleep_for(50ms);  // a clear order of arrival
  }
  for (int round = 0; round < 3; ++round) {
    const auto r = httpRequest(s.port, "GET", "/health");
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
  // The oldest ones made room; the newest is still open.
  held[0]->read(3s);
  EXPECT_TRUE(held[0]->closedByPeer());
  held[5]->read(200ms);
  EXPECT_FALSE(held[5]->closedByPeer());
}

TEST(Limits, RefusedRequestIsAnsweredWithoutReadingItsBody) {
  LimitedServer s(EnvChanges{});
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no token", "PUT /v1/admin/owners/acme/measurements/m HTTP/1.1\r\nHost: x\r\n", "401"},
      {"wrong token",
       "POST /v1/admin/owners/acme/measurements/m/batches HTTP/1.1\r\nHost: x\r\n"
       "Authorization: Bearer nope\r\n",
       "401"},
      {"no route", "PUT /v1/elsewhere HTTP/1.1\r\nHost: x\r\n", "404"},
      {"wrong method", "PUT /health HTTP/1.1\r\nHost: x\r\n", "405"},
  };
  for (const auto& c : cases) {
    Conn conn(s.port);
    ASSERT_TRUE(conn.connected());
    const auto start = Clock::now();
    ASSERT_TRUE(
        conn.send(c.head + "Content-Length: 100000000000\r\n\r\n" + std::string(1000, '{')));
    const std::string answer = conn.read(5s, "\r\n\r\n");
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name << ": " << answer;
    EXPECT_LT(secondsSince(start), 3.0) << c.name;
    conn.read(5s);
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }

  // A refused request whose small body came along keeps its connection usable.
  Conn conn(s.port);
  ASSERT_TRUE(
      conn.send("PUT /v1/admin/owners/acme/trust HTTP/1.1\r\nHost: x\r\n"
                "Content-Length: 2\r\n\r\n{}"
                "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string both = conn.read(5s, "{\"ok\":true}\n");
  EXPECT_NE(both.find("401 Unauthorized"), std::string::npos) << both;
  EXPECT_NE(both.find("{\"ok\":true}"), std::string::npos) << both;
}

TEST(Limits, AdmittedBodyThatStallsClosesTheConnection) {
  LimitedServer s(EnvChanges{{"ORVEL_BODY_TIMEOUT_MS", "500"}});
  Conn c(s.port);
  ASSERT_TRUE(c.send(std::string("PUT /v1/admin/owners/acme/trust HTTP/1.1\r\nHost: x\r\n") +
                     "Authorization: Bearer " + kAdmin + "\r\nContent-Length: 100\r\n\r\n[{"));
  const auto start = Clock::now();
  c.read(8s);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_LT(secondsSince(start), 4.0);
}

TEST(Limits, BodiesBeyondTheMemoryBoundAreRefused) {
  LimitedServer s(EnvChanges{{"ORVEL_MAX_BODY_MEMORY_BYTES", "4096"}});
  const std::map<std::string, std::string> auth = {
      {"Authorization", std::string("Bearer ") + kAdmin}};
  const std::string big = "[" + std::string(8000, ' ') + "]";
  const auto refused = httpRequest(s.port, "PUT", "/v1/admin/owners/acme/trust", big, auth);
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.headers.at("retry-after"), "1");
  EXPECT_EQ(refused.body, "{\"error\":\"too many request bodies in flight; retry later\"}\n");
  // Room is given back: small bodies still go through, one after another.
  for (int i = 0; i < 3; ++i) {
    const auto ok = httpRequest(s.port, "PUT", "/v1/admin/owners/acme/trust", "[]", auth);
    EXPECT_EQ(ok.status, 200) << ok.raw;
  }
}

// The JSON reader sees the first 16 MiB of a body: a value complete within them decodes
// whatever follows, one that is not is a 400. Either way the rest is read and dropped,
// so the connection carries the next request.
TEST(Limits, BodyBeyondSixteenMiBIsReadToItsEndAndOnlyItsHeadDecoded) {
  LimitedServer s(EnvChanges{});
  constexpr std::size_t kSeen = std::size_t{16} << 20;
  constexpr std::size_t kMore = std::size_t{1} << 20;
  const std::string ok = "{\"bindings\":0,\"ok\":true}\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"a value at once, then more than the limit", "[]" + std::string(kSeen + kMore, '}'), 200,
       ok},
      {"a value that ends on the last byte seen",
       "[" + std::string(kSeen - 2, ' ') + "]" + std::string(kMore, ' '), 200, ok},
      {"a value that ends one byte later",
       "[" + std::string(kSeen - 1, ' ') + "]" + std::string(kMore, ' '), 400, ""},
  };
  for (const auto& c : cases) {
    Conn conn(s.port);
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.send(std::string("PUT /v1/admin/owners/acme/trust HTTP/1.1\r\nHost: x\r\n") +
                          "Authorization: Bearer " + kAdmin +
                          "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                          c.body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"))
        << c.name;
    const std::string answers = conn.read(30s, "{\"ok\":true}\n");
    const auto end = answers.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name << ": " << answers;
    const std::string head = answers.substr(0, end);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << c.name << ": " << head;
    const std::string rest = answers.substr(end + 4);
    if (c.status == 200) {
      EXPECT_EQ(rest.substr(0, c.answer.size()), c.answer) << c.name;
    } else {
      EXPECT_EQ(rest.rfind("{\"error\":", 0), 0u) << c.name << ": " << rest;
    }
    // The next request on the same connection is answered.
    EXPECT_NE(rest.find("HTTP/1.1 200 OK"), std::string::npos) << c.name << ": " << rest;
    EXPECT_NE(rest.find("{\"ok\":true}"), std::string::npos) << c.name << ": " << rest;
  }
}

TEST(Limits, OversizedHeadIsRefused) {
  LimitedServer s(EnvChanges{{"ORVEL_MAX_HEADER_BYTES", "2048"}});
  const auto r = httpRequest(s.port, "GET", "/health", "", {{"X-Big", std::string(4000, 'a')}});
  EXPECT_EQ(r.status, 431) << r.raw;
  EXPECT_EQ(httpRequest(s.port, "GET", "/health", "", {{"X-Small", std::string(1000, 'a')}}).status,
            200);
}

TEST(Limits, InvalidLimitSettingStopsStartUp) {
  TempDir dir;
  const auto r = runOrvel({"serve", "-addr", "127.0.0.1:0", "-data", dir.path()},
                          {{"ORVEL_IDLE_TIMEOUT_MS", "soon"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "orvel: ORVEL_IDLE_TIMEOUT_MS: invalid value \"soon\" (want a whole number from 1 to "
            "86400000)\n");
}

}  // namespace
}  // namespace orvel::test
