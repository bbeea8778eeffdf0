/*
 * End-to-end tests that run the orvel server as a child process and check its exact stderr text,
 * its HTTP replies, its connection handling and its failure exits. RunningServer bundles a
 * temporary directory, a port filled in by startServer and the running process, and waits until
 * the server is up before a test uses it. Most tests build the expected startup line with
 * startupLine and compare stderr byte for byte, so a change to that line's format must be made
 * here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/http.hpp"
#include "support/process.hpp"

namespace orvel::test {
namespace {

// Builds the first stderr line the server prints, ending in a newline; with both features off the
// suffix is fixed.
std::string startupLine(const std::string& addr, const std::string& data) {
  return "orvel listening on " + addr + " (data=" + data +
         " federation=false service_auth=false)\n";
}

// A server on a free loopback port with a fresh data directory.
struct RunningServer {
  TempDir dir;
  std::string data = dir.path() + "/data";
  int port = 0;
  // Members initialise in declaration order, so data must be declared above this line and addr
  // below it, because startServer fills port through its last argument.
  std::unique_ptr<ServerProcess> started = startServer({"-data", data}, {}, port);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ServerProcess& proc = *started;

  RunningServer() {
    EXPECT_TRUE(proc.waitForStderr(startupLine(addr, data))) << proc.stderrText();
    EXPECT_TRUE(waitHealthy(port)) << proc.stderrText();
  }
};

TEST(Server, StartsWritesTheStartupLineAndCreatesTheDataDirectory) {
  RunningServer s;
  // The whole stderr must equal the startup line, so a clean start may log nothing else.
  EXPECT_EQ(s.proc.stderrText(), startupLine(s.addr, s.data));
  struct stat st {};
  ASSERT_EQ(stat(s.data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Server, HealthAndRouterReplies) {
  RunningServer s;
  auto health = httpRequest(s.port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["content-type"], "application/json");
  EXPECT_EQ(health.body, "{\"ok\":true}\n");

  auto head = httpRequest(s.port, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto post = httpRequest(s.port, "POST", "/health", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
  EXPECT_EQ(post.headers["content-type"], "text/plain; charset=utf-8");

  // Routes match exactly: a trailing slash or the bare root gives 404, not the health reply.
  for (const char* path : {"/nothing", "/health/", "/v1/owners/a/measurements/", "/"}) {
    auto r = httpRequest(s.port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << path;
  }
}

TEST(Server, KeepsConnectionsAliveAndRejectsMalformedRequests) {
  RunningServer s;
  // Two requests in one write test keep-alive; the second asks for Connection: close so the server
  // ends the exchange after answering it.
  const std::string two =
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer = rawExchange(s.port, two);
  // The 200 reply must come first, so answers keep the order of the requests.
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK"), 0u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 404 Not Found"), std::string::npos) << answer;

  const std::string bad = rawExchange(s.port, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << bad;

  // A client that sends half a request and goes away does not disturb the server.
  rawExchange(s.port, "POST /health HTTP/1.1\r\nContent-Length: 100\r\n\r\n{", true);
  EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

TEST(Server, SecondServerOnAnAddressInUseFails) {
  RunningServer s;
  TempDir other;
  // The startup line is printed before the bind, so the bind error follows it in the same stderr.
  auto r = runOrvel({"serve", "-addr", s.addr, "-data", other.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, startupLine(s.addr, other.path()) + "orvel: listen tcp " + s.addr +
                       ": bind: address already in use\n");
}

TEST(Server, BadAddressFailsAfterTheStartupLine) {
  TempDir dir;
  // "8090" has no colon, so the address is refused only when listening, after the startup line.
  auto r = runOrvel({"serve", "-addr", "8090", "-data", dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, startupLine("8090", dir.path()) +
                       "orvel: listen tcp 8090: address 8090: missing port in address\n");
}

TEST(Server, DefaultsComeFromTheEnvironmentAndParsingStopsAtAWord) {
  TempDir dir;
  const std::string data = dir.path() + "/from-env";
  int port = 0;
  // "extra" ends flag parsing, so the -addr after it is ignored.
  auto started = startServer(
      [&](int p) {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "extra", "-addr", "127.0.0.1:1"},
            EnvChanges{{"ORVEL_ADDR", "127.0.0.1:" + std::to_string(p)}, {"USER_DATA_DIR", data}});
      },
      port);
  ServerProcess& proc = *started;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(proc.waitForStderr(startupLine(addr, data))) << proc.stderrText();
  EXPECT_TRUE(waitHealthy(port));
  EXPECT_TRUE(std::filesystem::is_directory(data));
}

TEST(Server, EmptyAddressVariableMeansTheDefaultPort) {
  TempDir dir;
  // No health wait here, since the default port may be taken and the server may exit right after
  // the line.
  ServerProcess proc({"serve", "-data", dir.path()}, {{"ORVEL_ADDR", ""}});
  // Whether :8090 is free on this machine or not, the line names the default address.
  EXPECT_TRUE(proc.waitForStderr(startupLine(":8090", dir.path()))) << proc.stderrText();
}

TEST(Server, SchedulerStartUpLogsOwnersItCannotList) {
  TempDir dir;
  int port = 0;
  // Items are trimmed of any white space, empty ones dropped; a name that breaks the rule
  // is logged.
  auto started = startServer({"-data", dir.path()},
                             {{"ORVEL_OWNERS", " acme , ,bad/x,\u00a0beta\u3000,\u2003"}}, port);
  ServerProcess& proc = *started;
  ASSERT_TRUE(waitHealthy(port)) << proc.stderrText();
  const std::string err = proc.stderrText();
  const auto nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Skips the startup line; the remainder must be exactly one timestamped log line.
  const std::string log = err.substr(nl + 1);
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} scheduler owner bad/x: invalid owner "bad/x"\n)")))
      << log;

  // Without ORVEL_OWNERS and without owners on disk nothing is logged.
  TempDir quiet;
  int port2 = 0;
  auto quietServer = startServer({"-data", quiet.path()}, {{"ORVEL_OWNERS", std::nullopt}}, port2);
  ASSERT_TRUE(waitHealthy(port2));
  const std::string quietErr = quietServer->stderrText();
  // One newline means stderr holds only the startup line.
  EXPECT_EQ(std::count(quietErr.begin(), quietErr.end(), '\n'), 1) << quietErr;
}

}  // namespace
}  // namespace orvel::test
