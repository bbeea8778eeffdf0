// The server on the test network: runs over real targets, a client that goes away in
// the middle of a run, and a scheduled run one interval after the definition arrives.
// The orvel process inherits this process's namespaces, so it sees the same targets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/test_network.hpp"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

class ServerNet : public ::testing::Test {
 protected:
  void SetUp() override {
    net = TestNetwork::instance();
    if (net == nullptr) {
      if (TestNetwork::lacksPrivilege())
        GTEST_SKIP() << "test network unavailable: " << TestNetwork::unavailableReason();
      FAIL() << "the test network could not be set up: " << TestNetwork::unavailableReason();
    }
    server = startServer({"-data", data},
                         EnvChanges{{"ORVEL_ADMIN_TOKEN", "admin"}, {"ORVEL_OWNERS", std::nullopt}},
                         port);
    ASSERT_TRUE(waitHealthy(port)) << server->stderrText();
  }

  HttpResponse admin(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    return httpRequest(port, method, path, body, {{"Authorization", "Bearer admin"}});
  }

  std::vector<std::string> logLines(const std::string& id) {
    std::vector<std::string> lines;
    const std::string logs = data + "/owners/acme/measurements/" + id + "/observations";
    if (!std::filesystem::exists(logs)) return lines;
    for (const auto& f : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  bool waitForLines(const std::string& id, std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logLines(id).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return logLines(id).size() >= n;
  }

  TestNetwork* net = nullptr;
  TempDir dir;
  int port = 0;
  std::string data = dir.path() + "/data";
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ServerNet, RunProbesEveryTargetInOrder) {
  ASSERT_EQ(
      admin(
          "PUT", "/v1/admin/owners/acme/measurements/site",
          R"({"name":"Site","targets":[{"id":"home","url":"http://front.test/status/200","kind":"page"},)"
          R"({"id":"down","url":"https://front.test/status/503"},)"
          R"({"id":"mixed","url":"http://mixed.test/"}]})")
          .status,
      200);
  auto run = admin("POST", "/v1/admin/owners/acme/measurements/site/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto home = run.body.find(
      R"("targetId":"home","targetKind":"page","url":"http://front.test/status/200","finalUrl":"http://front.test/status/200","status":200,)");
  const auto down = run.body.find(
      R"("targetId":"down","url":"https://front.test/status/503","finalUrl":"https://front.test/status/503","status":503,)");
  const auto mixed = run.body.find(R"(target mixed.test resolved to a private or local address)");
  EXPECT_NE(home, std::string::npos) << run.body;
  EXPECT_NE(down, std::string::npos) << run.body;
  EXPECT_NE(mixed, std::string::npos) << run.body;
  EXPECT_TRUE(home < down && down < mixed);
  EXPECT_EQ(logLines("site").size(), 3u);
}

TEST_F(ServerNet, ClientThatGoesAwayCancelsTheRemainingProbes) {
  ASSERT_EQ(
      admin(
          "PUT", "/v1/admin/owners/acme/measurements/slow",
          R"({"name":"Slow","targets":[{"id":"a","url":"http://front.test/delay/8000"},)"
          R"({"id":"b","url":"http://front.test/delay/8001"},{"id":"c","url":"http://front.test/delay/8002"}]})")
          .status,
      200);
  std::thread client([&] {
    // Sends the run and hangs up once the first probe reached the target.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string req =
        "POST /v1/admin/owners/acme/measurements/slow/run HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer admin\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(net->waitForRequest("/delay/8000", 10s));
    close(fd);
  });
  client.join();
  // Every observation is still appended; each one carries the cancellation.
  ASSERT_TRUE(waitForLines("slow", 3, 20s));
  for (const auto& line : logLines("slow")) {
    EXPECT_NE(line.find("context canceled"), std::string::npos) << line;
  }
  // The remaining targets were never asked.
  for (const auto& r : net->requests()) {
    EXPECT_EQ(r.target.find("/delay/8001"), std::string::npos);
    EXPECT_EQ(r.target.find("/delay/8002"), std::string::npos);
  }
}

// The first scheduled run comes one interval after the definition arrives, not at once
// and not early; an interval under the 60-second floor counts as 60 s. The log is
// watched all along, so a run before its time is seen when it happens; the test waits
// out the whole interval.
TEST_F(ServerNet, ScheduledRunComesOneIntervalAfterThePut) {
  using Clock = std::chrono::steady_clock;
  const auto put = Clock::now();
  ASSERT_EQ(
      admin(
          "PUT", "/v1/admin/owners/acme/measurements/tick",
          R"({"name":"Tick","enabled":true,"intervalSeconds":30,"targets":[{"id":"a","url":"http://front.test/status/204"}]})")
          .status,
      200);
  std::optional<Clock::duration> firstRun;
  while (Clock::now() < put + 60s + 45s) {
    if (!logLines("tick").empty()) {
      firstRun = Clock::now() - put;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(firstRun.has_value()) << "no run within the interval and 45 s more";
  EXPECT_GE(*firstRun, 60s)
      << "ran after " << std::chrono::duration_cast<std::chrono::milliseconds>(*firstRun).count()
      << " ms";
  const auto lines = logLines("tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("status":204)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvel::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  if (!GTEST_FLAG_GET(list_tests)) {
    orvel::test::TestNetwork::setUp(ORVEL_TARGET_SERVER);
    if (auto* net = orvel::test::TestNetwork::instance())
      setenv("SSL_CERT_FILE", net->pki().caCert.c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
