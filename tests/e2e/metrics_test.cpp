// GET /metrics through the real binary: the guard, figures that move with requests and
// probes, the exposition checked by promtool, and a real Prometheus scraping it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// The bearer token the server gets as ORVEL_ADMIN_TOKEN; admin(), scrape() and the Prometheus
// scrape configuration all send it.
constexpr const char* kAdmin = "metrics-admin-token";

// The port is chosen before the server starts, so addr is known up front and can be written into
// the Prometheus configuration.
struct MetricsServer {
  TempDir dir;
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<ServerProcess> proc;

  MetricsServer() {
    // Started with an explicit serve -addr on the chosen port, instead of through startServer, so
    // the port and addr fields hold the address the server listens on.
    proc = std::make_unique<ServerProcess>(
        std::vector<std::string>{"serve", "-addr", addr, "-data", dir.path() + "/data"},
        EnvChanges{{"ORVEL_ADMIN_TOKEN", kAdmin}});
    EXPECT_TRUE(waitHealthy(port)) << proc->stderrText();
  }
  HttpResponse admin(const std::string& method, const std::string& target,
                     const std::string& body = "") const {
    return httpRequest(port, method, target, body,
                       {{"Authorization", std::string("Bearer ") + kAdmin}});
  }
  // A non-200 answer records a test failure, but its body is still returned.
  std::string scrape() const {
    auto r = admin("GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
};

// The value of the one sample whose name and labels are given exactly as exposed, or -1.
double sample(const std::string& exposition, const std::string& series) {
  std::size_t at = 0;
  // A match counts only at the start of a line, so a series that is a suffix of a longer one is
  // skipped. Example: searching `orvel_probes_total` stops at a line `orvel_probes_total 3` and
  // returns 3.
  while ((at = exposition.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') {
      return std::strtod(exposition.c_str() + at + series.size() + 1, nullptr);
    }
    at += series.size();
  }
  // -1 means the series is not exposed; the tests use it to show that a series has gone.
  return -1;
}

bool onPath(const char* program) {
  // The shell's command -v exits with 0 only when it finds the program.
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Metrics, GuardedLikeAnAdminRoute) {
  MetricsServer s;
  EXPECT_EQ(httpRequest(s.port, "GET", "/metrics").status, 401);
  EXPECT_EQ(httpRequest(s.port, "GET", "/metrics", "", {{"Authorization", "Bearer wrong"}}).status,
            401);
  const auto r = s.admin("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("orvel_build_info{version=\"0.1.2\"} 1"), std::string::npos) << r.body;
}

TEST(Metrics, FiguresMoveWithRequestsAndProbes) {
  MetricsServer s;
  const std::string before = s.scrape();
  // The baseline takes in /health requests made earlier, such as those made by waitHealthy; max
  // turns an absent series (-1) into 0.
  const double health0 =
      std::max(0.0, sample(before, R"(orvel_http_requests_total{code="200",route="/health"})"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
  EXPECT_EQ(httpRequest(s.port, "GET", "/nowhere").status, 404);

  // A run whose target's name resolves nowhere: a failed probe, and the target's latest
  // result labelled by owner, measurement and target id.
  const std::string def =
      R"({"name":"Home","enabled":false,"targets":[{"id":"front","url":"https://www.example.invalid/"}]})";
  ASSERT_EQ(s.admin("PUT", "/v1/admin/owners/acme/measurements/home", def).status, 200);
  EXPECT_EQ(s.admin("POST", "/v1/admin/owners/acme/measurements/home/run").status, 200);

  const std::string after = s.scrape();
  EXPECT_EQ(sample(after, R"(orvel_http_requests_total{code="200",route="/health"})"), health0 + 3)
      << after;
  // An unmatched path is counted under the fixed route label "unmatched", so the raw path stays
  // out of the labels.
  EXPECT_EQ(sample(after, R"(orvel_http_requests_total{code="404",route="unmatched"})"), 1)
      << after;
  EXPECT_EQ(sample(after, R"(orvel_probes_total{outcome="failed"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(orvel_log_appends_total)"), 1) << after;
  const std::string target = R"({measurement="home",owner="acme",target="front"})";
  // The target's host never resolves, so both its success and its status code read 0.
  EXPECT_EQ(sample(after, "orvel_target_success" + target), 0) << after;
  EXPECT_EQ(sample(after, "orvel_target_status_code" + target), 0) << after;
  EXPECT_GE(sample(after, "orvel_http_open_connections"), 1) << after;
  // No raw path or URL ever becomes a label value.
  EXPECT_EQ(after.find("/nowhere"), std::string::npos);
  EXPECT_EQ(after.find("example.invalid"), std::string::npos);

  // Replacing the definition drops the latest results of its targets.
  ASSERT_EQ(s.admin("PUT", "/v1/admin/owners/acme/measurements/home", def).status, 200);
  EXPECT_EQ(sample(s.scrape(), "orvel_target_success" + target), -1);

  // The expectations above still count when the test is skipped here.
  if (!onPath("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): exposition not checked";
  }
  TempDir tmp;
  const std::string file = tmp.path() + "/metrics.txt";
  // The file gets the exposition that still held the target series, so promtool sees those too.
  std::ofstream(file) << after;
  EXPECT_EQ(
      std::system(("promtool check metrics < " + file + " >" + tmp.path() + "/out 2>&1").c_str()),
      0);
}

TEST(Metrics, PrometheusScrapesWithTheBearerToken) {
  if (!onPath("prometheus")) GTEST_SKIP() << "prometheus is not installed: scrape not tried";
  MetricsServer s;
  TempDir tmp;
  const int promPort = freePort();
  // Scrapes every second and sends the admin token as credentials to s.addr.
  std::ofstream(tmp.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: orvel\n    authorization:\n      credentials: " << kAdmin
      << "\n    static_configs:\n      - targets: ['" << s.addr << "']\n";
  const pid_t pid = fork();
  // In the child, both output streams go to one log file, and execlp finds prometheus on PATH;
  // exit code 127 means the exec failed.
  if (pid == 0) {
    const std::string cfg = "--config.file=" + tmp.path() + "/prometheus.yml";
    const std::string db = "--storage.tsdb.path=" + tmp.path() + "/db";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(promPort);
    const std::string log = tmp.path() + "/prometheus.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execlp("prometheus", "prometheus", cfg.c_str(), db.c_str(), listen.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Prometheus up, scraped orvel, and the sample queryable: generous bounds on a busy host.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 500 ms, for up to 60 s, until the query answer carries the build info label.
  while (std::chrono::steady_clock::now() < deadline) {
    answer = httpRequest(promPort, "GET", "/api/v1/query?query=orvel_build_info").body;
    if (answer.find("\"version\":\"0.1.2\"") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  const std::string targets = httpRequest(promPort, "GET", "/api/v1/targets").body;
  // Prometheus is stopped and reaped before the expectations, so it never outlives the test.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(answer.find("\"version\":\"0.1.2\""), std::string::npos) << answer << "\n" << targets;
  EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets;
}

}  // namespace
}  // namespace orvel::test
