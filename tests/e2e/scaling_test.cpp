// Several instances behind the owner router of contrib/nginx/orvel.conf (docs/scaling.md):
// every owner's files end up on exactly one instance, reads through the router answer as
// one server holding everything would, an owner is never served by a stand-in while its
// instance is down, each instance schedules only the owners it holds, and the daily logs
// read across instances with the DuckDB query of docs/scaling.md give the reports'
// figures. Needs nginx (skips without); the DuckDB check installs @duckdb/node-api with npm
// into a temporary directory and skips when that is not possible.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/token_minter.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The admin bearer token every instance gets; SetUp's writes and Instance::scheduled send it.
constexpr const char* kAdmin = "fleet-admin-token";
// The same string goes into ORVEL_OIDC_ISSUER and into the iss claim of reader(), so the two
// agree.
constexpr const char* kIssuer = "https://sso.example.test/realms/ops";
// Enough owners that both instances get some; each has one enabled measurement.
constexpr int kOwners = 16;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which Router
// relies on when nginx wrote no error log.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps failure messages short: only the last n bytes, or the whole text when it is shorter.
std::string tail(const std::string& text, std::size_t n = 2000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// PATH first, then the system directories that an ordinary user's PATH leaves out.
std::optional<std::string> findProgram(const std::string& name) {
  // A missing PATH counts as empty. Empty entries are skipped, and the first directory holding an
  // executable file of that name wins.
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A program other than orvel, in a process group of its own (npm starts children), with
// both output streams in one file. Ended with SIGTERM, then SIGKILL, when it goes away.
class Program {
 public:
  // Parent and child both call setpgid, so the group exists whichever runs first, and the
  // destructor's kill(-pid) reaches every child npm starts. In the child, a failed chdir exits
  // with 126 and a failed exec with 127. execv does not search PATH, so argv[0] must be a path, as
  // findProgram returns. The argument strings are copied because execv needs non-const char
  // pointers.
  Program(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      std::vector<std::string> copy = argv;
      std::vector<char*> args;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Program() {
    // Once wait() has reaped the process, nothing is signalled again; otherwise the whole group
    // gets SIGTERM, then SIGKILL if it is still there after 5 s.
    if (exit_) return;
    kill(-pid_, SIGTERM);
    if (!wait(seconds(5))) {
      kill(-pid_, SIGKILL);
      wait(seconds(5));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code (-1 after a signal), or nothing while it still runs after `timeout`.
  std::optional<int> wait(milliseconds timeout) {
    // Polls with WNOHANG every 20 ms. A timeout of zero checks once, which Router uses to see
    // whether nginx has already exited.
    const auto deadline = steady_clock::now() + timeout;
    while (!exit_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the code is kept in exit_, so later calls return it without calling waitpid
        // again.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// Runs a program to its end; its exit code, or -1 when killed after `timeout`.
int runProgram(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd,
               milliseconds timeout) {
  Program p(argv, output, cwd);
  // A program still running at the timeout is ended by p's destructor as the function returns.
  return p.wait(timeout).value_or(-1);
}

std::int64_t nowSeconds() {
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Formats in UTC and drops the milliseconds. SetUp only passes whole seconds, so the window loses
// nothing.
std::string rfc3339(std::int64_t unixMs) {
  const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Service tokens with read roles, signed by a key whose set a loopback server publishes.
// Every instance verifies them, as every instance of a fleet shares its settings.
struct ServiceTokens {
  TestKey key = TestKey::rsa(2048);
  // The loopback server answers every request with a key set that holds the public key under kid
  // "s1", the kid that reader() signs with.
  FakeHttpServer keys{[this](const FakeRequest&) {
    return FakeReply{200, keySet({key.jwk("s1")}), {{"Content-Type", "application/json"}}};
  }};

  std::string reader() const {
    // A token good for one hour from now, for the orvel-api audience, carrying the roles
    // measurements:read and reports:read.
    const std::string payload =
        R"({"iss":")" + std::string(kIssuer) +
        R"(","aud":"orvel-api","sub":"svc","azp":"reports","exp":)" +
        std::to_string(nowSeconds() + 3600) +
        R"(,"resource_access":{"orvel-api":{"roles":["measurements:read","reports:read"]}}})";
    return mint(key, R"({"alg":"RS256","kid":"s1"})", payload);
  }

  // Every instance gets the same settings; the key set URL points at the loopback key server.
  EnvChanges env() const {
    return {{"ORVEL_ADMIN_TOKEN", kAdmin},
            {"ORVEL_OIDC_ISSUER", kIssuer},
            {"ORVEL_OIDC_JWKS_URL", keys.url("/certs")},
            {"ORVEL_OIDC_AUDIENCE", std::nullopt},
            {"ORVEL_OIDC_ROLE_CLIENT", std::nullopt},
            {"ORVEL_WORKLOAD_ISSUER", std::nullopt},
            {"ORVEL_AUDIENCE", std::nullopt},
            {"ORVEL_WORKLOAD_JWKS_URL", std::nullopt},
            {"ORVEL_OWNERS", std::nullopt}};
  }
};

HttpResponse call(int port, const std::string& method, const std::string& target,
                  const std::string& token, const std::string& body = "") {
  // An empty token sends no Authorization header at all.
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return httpRequest(port, method, target, body, headers);
}

// One orvel instance with its own data directory; it can be stopped and started again on
// the same port with the same directory.
class Instance {
 public:
  // startServer chooses the port and writes it into port_; start() reuses that port, so the
  // router's upstream addresses still reach the instance after a restart.
  Instance(fs::path data, EnvChanges env) : data_(std::move(data)), env_(std::move(env)) {
    proc_ = startServer({"-data", data_.string()}, env_, port_);
    ready();
  }

  // Only the process handle is dropped; data_, env_ and port_ are kept for start().
  void stop() { proc_.reset(); }
  void start() {
    proc_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"serve", "-addr", "127.0.0.1:" + std::to_string(port_), "-data",
                                 data_.string()},
        env_);
    ready();
  }

  int port() const { return port_; }
  const fs::path& data() const { return data_; }
  // An owner counts as held once its directory exists under owners, whatever it contains.
  bool holds(const std::string& owner) const { return fs::exists(data_ / "owners" / owner); }

  // The number of measurements this instance has scheduled, from its metrics.
  std::optional<long> scheduled() const {
    const HttpResponse r = call(port_, "GET", "/metrics", kAdmin);
    // Allows an optional label set; group 3 is the value. The result is nullopt for a non-200
    // answer or when no such line exists.
    static const std::regex line(R"((^|\n)orvel_scheduled_measurements(\{[^}]*\})? (\d+))");
    std::smatch m;
    if (r.status != 200 || !std::regex_search(r.body, m, line)) return std::nullopt;
    return std::stol(m[3].str());
  }

 private:
  void ready() {
    // A failed ASSERT only returns from ready(), so constructors and start() carry on; callers
    // check HasFatalFailure.
    ASSERT_TRUE(proc_->waitListening(port_)) << proc_->stderrText();
    ASSERT_TRUE(waitHealthy(port_)) << proc_->stderrText();
  }

  fs::path data_;
  EnvChanges env_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// nginx with the shipped router configuration: only its placeholder upstream addresses
// and its listening address are replaced.
class Router {
 public:
  // Fails the test when nginx does not come up.
  void start(const std::string& nginx, const fs::path& dir, const std::vector<int>& upstreams) {
    const std::string shipped = readFile(fs::path(ORVEL_SOURCE_DIR) / "contrib/nginx/orvel.conf");
    static const std::regex placeholder(R"(192\.0\.2\.\d+:\d+)");
    const std::ptrdiff_t found = std::distance(
        std::sregex_iterator(shipped.begin(), shipped.end(), placeholder), std::sregex_iterator());
    // The shipped file must name exactly one placeholder per instance, because the placeholders
    // are replaced by upstream ports in order.
    ASSERT_EQ(found, static_cast<std::ptrdiff_t>(upstreams.size()))
        << "contrib/nginx/orvel.conf should name one placeholder upstream per instance";
    // This exact text is replaced below; without it there is nothing for the replace to find.
    ASSERT_NE(shipped.find("listen 80;"), std::string::npos);

    // Up to five tries: the port freePort returns can be taken before nginx binds it. Only
    // "Address already in use" in nginx's output leads to another try; any other failure ends the
    // test.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      std::string conf;
      std::size_t next = 0;
      auto out = std::back_inserter(conf);
      auto last = shipped.cbegin();
      // Copies the text between matches and puts in the upstreams in the order they appear, so the
      // first placeholder becomes instance a and the second becomes instance b.
      for (std::sregex_iterator it(shipped.begin(), shipped.end(), placeholder), end; it != end;
           ++it) {
        out = std::copy(last, (*it)[0].first, out);
        conf += "127.0.0.1:" + std::to_string(upstreams[next++]);
        last = (*it)[0].second;
      }
      std::copy(last, shipped.cend(), out);
      // 10 is the length of "listen 80;", so only that directive is replaced.
      conf.replace(conf.find("listen 80;"), 10, "listen 127.0.0.1:" + std::to_string(port_) + ";");
      writeFile(dir / "orvel.conf", conf);

      const std::string d = dir.string();
      // Foreground, one process, with the pid file, the logs and every temp path under dir, so
      // nginx needs no system directories; the edited orvel.conf is included in the http block.
      writeFile(dir / "nginx.conf",
                "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                    "/nginx.pid;\nerror_log " + d + "/error.log warn;\n" +
                    "events { worker_connections 256; }\nhttp {\n  access_log off;\n" +
                    "  client_body_temp_path " + d + "/client_body;\n  proxy_temp_path " + d +
                    "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                    "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  include " + d +
                    "/orvel.conf;\n}\n");
      nginx_ = std::make_unique<Program>(
          std::vector<std::string>{nginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
          dir / "nginx.out", dir);
      // Waits up to 600 × 50 ms = 30 s for /health through the router, and stops early if nginx
      // has exited.
      for (int i = 0; i < 600 && !nginx_->wait(milliseconds(0)); ++i) {
        if (httpRequest(port_, "GET", "/health").status == 200) return;
        std::this_thread::sleep_for(milliseconds(50));
      }
      const std::string log = readFile(dir / "error.log") + readFile(dir / "nginx.out");
      nginx_.reset();
      if (log.find("Address already in use") == std::string::npos) {
        FAIL() << "nginx did not come up:\n" << tail(log);
      }
    }
    FAIL() << "nginx found no free port";
  }

  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Program> nginx_;
};

// What one owner sends: two measurements, trust bindings and two batches of outside
// results, the second with observations on both edges of the report window.
struct OwnerLoad {
  std::string owner;
  std::vector<std::pair<std::string, std::string>> puts;   // path, body
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  // Counts the observations whose timestamps fall in [fromMs, toMs): the samples figure that
  // reports and the DuckDB query must both give.
  std::int64_t samplesInWindow = 0;
};

class Numbers {
 public:
  // The same seed always gives the same sequence, so each owner's load is the same on every run.
  explicit Numbers(std::uint64_t seed) : x_(seed * 2654435761u + 12345) {}
  // A linear congruential step; the result is the state's upper bits taken modulo n, so n must be
  // positive.
  std::uint64_t next(std::uint64_t n) {
    x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x_ >> 33) % n;
  }

 private:
  std::uint64_t x_;
};

std::string observation(Numbers& rng, std::int64_t timestampMs, int k) {
  // next(8) picks an index evenly; 0 stands for an observation with an error and no status.
  static constexpr int kStatuses[] = {200, 200, 200, 301, 304, 404, 503, 0};
  const int status = kStatuses[rng.next(8)];
  std::string o = R"({"timestampMs":)" + std::to_string(timestampMs) +
                  R"(,"url":"https://site.invalid/p)" + std::to_string(k) + "\"";
  if (status == 0) return o + R"(,"error":"lookup site.invalid: no such host"})";
  o += R"(,"status":)" + std::to_string(status);
  // Some answers come without a first-byte time, which the percentiles leave out.
  if (rng.next(6) != 0) o += R"(,"ttfbMs":)" + std::to_string(5 + rng.next(1500));
  static constexpr const char* kCache[] = {"hit", "miss", ""};
  // The third choice is empty, and then no cache field is written.
  if (const std::string cache = kCache[rng.next(3)]; !cache.empty()) {
    o += R"(,"cache":")" + cache + "\"";
  }
  return o + "}";
}

OwnerLoad ownerLoad(int index, std::int64_t fromMs, std::int64_t toMs) {
  OwnerLoad l;
  // Names are spaced by 7: index 0 gives owner-100 and index 15 gives owner-205.
  l.owner = "owner-" + std::to_string(100 + index * 7);
  const std::string admin = "/v1/admin/owners/" + l.owner;
  l.puts.emplace_back(admin + "/measurements/home",
                      R"({"name":"Home","enabled":true,"intervalSeconds":3600,)"
                      R"("targets":[{"id":"front","url":"https://site.invalid/","kind":"page"}]})");
  l.puts.emplace_back(admin + "/measurements/api",
                      R"({"name":"API","enabled":false,"intervalSeconds":300,)"
                      R"("targets":[{"id":"health","url":"https://api.site.invalid/health"}]})");
  l.puts.emplace_back(admin + "/trust",
                      R"([{"id":"ci","issuer":"https://jobs.example.test","projectOwner":")" +
                          l.owner +
                          R"(","project":"site","assemblyLineIds":["main"],)"
                          R"("measurementIds":["home"],"scopes":["orvel:reports:read"]}])");

  Numbers rng(static_cast<std::uint64_t>(index) + 1);
  const std::int64_t span = toMs - fromMs;
  int k = 0;
  for (int b = 1; b <= 2; ++b) {
    // Each batch gets from 3 to 12 observations inside the window.
    const int n = 3 + static_cast<int>(rng.next(10));
    std::vector<std::string> obs;
    for (int i = 0; i < n; ++i) {
      // Timestamps fall strictly inside the window. For the one-hour span of 3,600,000 ms,
      // next(3,599,998) returns at most 3,599,997, so the latest timestamp is fromMs + 3,599,998 =
      // toMs − 2.
      obs.push_back(observation(
          rng,
          fromMs + 1 + static_cast<std::int64_t>(rng.next(static_cast<std::uint64_t>(span - 2))),
          k++));
    }
    l.samplesInWindow += n;
    // Of the four edge observations only fromMs and toMs − 1 lie in the half-open window, so the
    // count grows by 2.
    if (b == 2) {
      obs.push_back(observation(rng, fromMs - 1, k++));  // before the window
      obs.push_back(observation(rng, fromMs, k++));      // its first instant
      obs.push_back(observation(rng, toMs - 1, k++));    // its last
      obs.push_back(observation(rng, toMs, k++));        // after it
      l.samplesInWindow += 2;
    }
    // Batch ids b1 and b2 become the batches/b1.json and batches/b2.json files that the first test
    // checks.
    std::string body = R"({"id":"b)" + std::to_string(b) + R"(","source":"scan","timestampMs":)" +
                       std::to_string(fromMs + b) + R"(,"expectedCount":)" + std::to_string(n + 1) +
                       R"(,"observations":[)";
    for (std::size_t i = 0; i < obs.size(); ++i) body += (i ? "," : "") + obs[i];
    l.posts.emplace_back(admin + "/measurements/home/batches", body + "]}");
  }
  return l;
}

// Every file below a directory, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative paths, so the trees under two different roots can be compared directly; a
  // missing root gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return out;
}

std::string withoutGeneratedAt(const std::string& report) {
  // Two servers answering at different moments put different times in generatedAt, so the field is
  // removed before reports are compared.
  static const std::regex generated(R"("generatedAt":"[^"]*")");
  return std::regex_replace(report, generated, "");
}

// Two instances behind the router, and one more instance that gets every request
// directly: the single server the fleet should be indistinguishable from.
class Scaling : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto nginx = findProgram("nginx");
    if (!nginx) GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";

    // The report window is the hour that ended a minute ago, on whole seconds, so every
    // observation written in SetUp is already in the past.
    const std::int64_t toMs = (nowSeconds() - 60) * 1000;
    fromMs_ = toMs - 3600 * 1000;
    toMs_ = toMs;
    window_ = "?from=" + rfc3339(fromMs_) + "&to=" + rfc3339(toMs_);

    fs::create_directories(fleet() / "a");
    fs::create_directories(fleet() / "b");
    fs::create_directories(root() / "router");
    a_ = std::make_unique<Instance>(fleet() / "a", tokens_.env());
    b_ = std::make_unique<Instance>(fleet() / "b", tokens_.env());
    single_ = std::make_unique<Instance>(root() / "single", tokens_.env());
    // Instance::ready's ASSERTs only left that function, so SetUp checks for their failures here
    // before going on.
    if (HasFatalFailure()) return;
    router_ = std::make_unique<Router>();
    router_->start(*nginx, root() / "router", {a_->port(), b_->port()});
    if (HasFatalFailure()) return;

    for (int i = 0; i < kOwners; ++i) {
      loads_.push_back(ownerLoad(i, fromMs_, toMs_));
      const OwnerLoad& l = loads_.back();
      // Each request goes both through the router and straight to the single server; the routed
      // one must succeed, and both answers must match in status and body.
      for (const auto& [method, requests] :
           {std::pair{"PUT", &l.puts}, std::pair{"POST", &l.posts}}) {
        for (const auto& [path, body] : *requests) {
          const HttpResponse routed = call(router_->port(), method, path, kAdmin, body);
          const HttpResponse direct = call(single_->port(), method, path, kAdmin, body);
          ASSERT_EQ(routed.status / 100, 2) << method << " " << path << ": " << routed.raw;
          ASSERT_EQ(direct.status, routed.status) << method << " " << path;
          ASSERT_EQ(direct.body, routed.body) << method << " " << path;
        }
      }
    }
  }

  fs::path root() const { return dir_.path(); }
  fs::path fleet() const { return root() / "fleet"; }
  // Picks b whenever a lacks the owner's directory; the first test checks that exactly one
  // instance holds each owner.
  const Instance& holder(const std::string& owner) const { return a_->holds(owner) ? *a_ : *b_; }
  std::vector<std::string> ownersOf(const Instance& instance) const {
    std::vector<std::string> out;
    for (const auto& l : loads_) {
      if (instance.holds(l.owner)) out.push_back(l.owner);
    }
    return out;
  }
  std::string list(const std::string& owner) const {
    return "/v1/owners/" + owner + "/measurements";
  }
  std::string report(const std::string& owner, const std::string& id) const {
    return "/v1/owners/" + owner + "/measurements/" + id + "/report" + window_;
  }

  TempDir dir_;
  ServiceTokens tokens_;
  std::int64_t fromMs_ = 0, toMs_ = 0;
  std::string window_;
  std::unique_ptr<Instance> a_, b_, single_;
  std::unique_ptr<Router> router_;
  std::vector<OwnerLoad> loads_;
};

TEST_F(Scaling, EachOwnerLivesOnOneInstanceAndReadsAnswerAsOneServer) {
  const std::string token = tokens_.reader();
  for (const auto& l : loads_) {
    SCOPED_TRACE(l.owner);
    ASSERT_NE(a_->holds(l.owner), b_->holds(l.owner)) << "on both instances or on neither";
    const Instance& other = a_->holds(l.owner) ? *b_ : *a_;
    // Definitions, trust, batches and logs all went to the same instance, byte for byte
    // what the single server wrote.
    const auto files = tree(holder(l.owner).data() / "owners" / l.owner);
    // The files under the owner's directory must match the single server's files, path for path
    // and byte for byte.
    EXPECT_EQ(files, tree(single_->data() / "owners" / l.owner));
    for (const char* name :
         {"trust.json", "measurements/home/measurement.json", "measurements/api/measurement.json",
          "measurements/home/batches/b1.json", "measurements/home/batches/b2.json"}) {
      EXPECT_EQ(files.count(name), 1u) << name;
    }
    EXPECT_TRUE(
        fs::exists(holder(l.owner).data() / "owners" / l.owner / "measurements/home/observations"));

    const HttpResponse routedList = call(router_->port(), "GET", list(l.owner), token);
    EXPECT_EQ(routedList.status, 200) << routedList.raw;
    EXPECT_EQ(routedList.body, call(single_->port(), "GET", list(l.owner), token).body);
    EXPECT_NE(routedList.body.find(R"("id":"home")"), std::string::npos) << routedList.body;
    // The other instance must not list the owner's measurements.
    EXPECT_EQ(call(other.port(), "GET", list(l.owner), token).body.find(R"("id":"home")"),
              std::string::npos)
        << "the other instance knows the owner";

    for (const std::string id : {"home", "api"}) {
      const HttpResponse routed = call(router_->port(), "GET", report(l.owner, id), token);
      ASSERT_EQ(routed.status, 200) << routed.raw;
      EXPECT_EQ(withoutGeneratedAt(routed.body),
                withoutGeneratedAt(call(single_->port(), "GET", report(l.owner, id), token).body))
          << id;
    }
    // The routed report's samples must equal samplesInWindow, so the edge observations outside the
    // window are left out and each observation inside it counts once.
    EXPECT_NE(call(router_->port(), "GET", report(l.owner, "home"), token)
                  .body.find("\"samples\":" + std::to_string(l.samplesInWindow) + ","),
              std::string::npos)
        << "the window holds every observation inside it once";
  }
  EXPECT_FALSE(ownersOf(*a_).empty()) << "every owner went to one instance";
  EXPECT_FALSE(ownersOf(*b_).empty()) << "every owner went to one instance";
}

TEST_F(Scaling, InstancesScheduleTheirOwnOwnersAndNoOneStandsInForAStoppedOne) {
  const std::string token = tokens_.reader();
  const auto onA = ownersOf(*a_);
  const auto onB = ownersOf(*b_);
  ASSERT_FALSE(onA.empty());
  ASSERT_FALSE(onB.empty());
  // Only "home" is enabled, so each owner adds one scheduled measurement: 16 on the single server,
  // and on a and b as many as the owners they hold.
  EXPECT_EQ(single_->scheduled(), kOwners);
  EXPECT_EQ(a_->scheduled(), static_cast<long>(onA.size()));
  EXPECT_EQ(b_->scheduled(), static_cast<long>(onB.size()));

  // While b is down its owners get errors from the router; a never takes them, not even a
  // definition put for one of them.
  b_->stop();
  const std::string owner = onB.front();
  const std::string admin = "/v1/admin/owners/" + owner;
  // With b stopped, the router answers 502 for b's owners, for reads and for writes alike.
  EXPECT_EQ(call(router_->port(), "GET", list(owner), token).status, 502);
  EXPECT_EQ(call(router_->port(), "PUT", admin + "/measurements/extra", kAdmin,
                 R"({"name":"Extra","enabled":true,"intervalSeconds":60,)"
                 R"("targets":[{"id":"t","url":"https://extra.site.invalid/"}]})")
                .status,
            502);
  EXPECT_EQ(
      call(router_->port(), "POST", admin + "/measurements/home/batches", kAdmin,
           R"({"source":"scan","observations":[{"url":"https://site.invalid/x","status":200}]})")
          .status,
      502);
  // The PUT and the POST above created no directory for the owner on a, and a's schedule is
  // unchanged.
  EXPECT_FALSE(a_->holds(owner)) << "a stood in for a stopped instance";
  EXPECT_EQ(a_->scheduled(), static_cast<long>(onA.size()));
  EXPECT_EQ(call(router_->port(), "GET", list(onA.front()), token).status, 200);

  // Started again, b schedules what its directory holds, and the router reaches it.
  b_->start();
  // start() can fail in ready(); the test stops here if it did.
  if (HasFatalFailure()) return;
  // After the restart b schedules again from what its data directory holds.
  EXPECT_EQ(b_->scheduled(), static_cast<long>(onB.size()));
  for (const auto& o : onB) {
    EXPECT_EQ(call(router_->port(), "GET", list(o), token).body,
              call(single_->port(), "GET", list(o), token).body)
        << o;
  }
}

// The fenced block that follows the marker in docs/scaling.md.
std::string documentedQuery() {
  const std::string doc = readFile(fs::path(ORVEL_SOURCE_DIR) / "docs/scaling.md");
  const auto marker = doc.find("<!-- scaling_test runs the next block");
  // Any missing piece (the marker, the opening fence or the closing fence) gives an empty query,
  // which the test reports as a failure.
  if (marker == std::string::npos) return {};
  const auto open = doc.find("```sql\n", marker);
  if (open == std::string::npos) return {};
  // 7 is the length of "```sql\n", so the query starts right after the fence line.
  const auto start = open + 7;
  const auto close = doc.find("\n```", start);
  return close == std::string::npos ? std::string() : doc.substr(start, close - start);
}

TEST_F(Scaling, DuckDBOverTheDailyLogsOfAllInstancesAgreesWithTheReports) {
  const std::string query = documentedQuery();
  ASSERT_FALSE(query.empty()) << "docs/scaling.md lost the marked query";
  const auto npm = findProgram("npm");
  const auto node = findProgram("node");
  if (!npm || !node) GTEST_SKIP() << "DuckDB check skipped: node and npm are not installed";

  const fs::path duck = root() / "duckdb";
  fs::create_directories(duck);
  // Installs into the temporary directory with a 180 s limit; a timeout gives -1, and any nonzero
  // result skips the test.
  const int installed =
      runProgram({*npm, "install", "--no-audit", "--no-fund", "--loglevel=error",
                  "--fetch-retries=1", "--prefix", duck.string(), "@duckdb/node-api"},
                 duck / "npm.log", duck, seconds(180));
  if (installed != 0) {
    GTEST_SKIP() << "DuckDB check skipped: npm could not install @duckdb/node-api (exit "
                 << installed << "):\n"
                 << tail(readFile(duck / "npm.log"), 600);
  }

  // A torn last line, as a crash in the middle of an append leaves: a sample inside the
  // window that neither reader may count.
  const OwnerLoad& torn = loads_.front();
  const fs::path logs =
      holder(torn.owner).data() / "owners" / torn.owner / "measurements/home/observations";
  const fs::path firstLog = fs::directory_iterator(logs)->path();
  // The appended line has no closing brace and no newline, and its timestamp fromMs + 5000 lies
  // inside the window; samplesInWindow stays the same, so both the query and the report must skip
  // it.
  std::ofstream(firstLog, std::ios::app)
      << R"({"timestampMs":)" << fromMs_ + 5000 << R"(,"status":200,"ttfbMs":1)";

  writeFile(duck / "query.sql", query);
  // Sets the logs, from_ms and to_ms variables before running the query, then prints six
  // space-separated fields for each result row.
  writeFile(duck / "run.mjs", R"(
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';
const [sqlFile, logs, fromMs, toMs] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
await c.run(`SET VARIABLE logs = '${logs}'`);
await c.run(`SET VARIABLE from_ms = ${BigInt(fromMs)}`);
await c.run(`SET VARIABLE to_ms = ${BigInt(toMs)}`);
const rows = (await c.runAndReadAll(readFileSync(sqlFile, 'utf8'))).getRowObjectsJson();
for (const r of rows) {
  console.log([r.owner, r.measurement, r.samples, r.availability_pct, r.ttfb_median_ms,
               r.ttfb_p90_ms].join(' '));
}
)");
  // The glob covers only the fleet's instances, so the single server's copies of the same logs are
  // not counted twice.
  const std::string glob = (fleet() / "*/owners/*/measurements/*/observations/*.jsonl").string();
  const int ran = runProgram(
      {*node, "run.mjs", "query.sql", glob, std::to_string(fromMs_), std::to_string(toMs_)},
      duck / "out.txt", duck, seconds(120));
  const std::string out = readFile(duck / "out.txt");
  ASSERT_EQ(ran, 0) << tail(out);

  struct Row {
    long samples;
    double availability;
    long median, p90;
  };
  std::map<std::string, Row> rows;
  std::istringstream lines(out);
  std::string owner, measurement;
  Row r{};
  // Reads six fields per line; emplace fails on an owner seen before, which is reported as a
  // duplicate.
  while (lines >> owner >> measurement >> r.samples >> r.availability >> r.median >> r.p90) {
    EXPECT_EQ(measurement, "home") << "only home has observations";
    EXPECT_TRUE(rows.emplace(owner, r).second) << owner << " twice";
  }
  // One row per owner, 16 in all.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kOwners)) << out;

  const std::string token = tokens_.reader();
  // The greedy .* lets other report fields stand between availabilityPct and the first-byte
  // figures.
  static const std::regex figures(
      R"re("samples":(\d+),"availabilityPct":([^,]+),.*"ttfbMedianMs":(\d+),"ttfbP90Ms":(\d+),)re");
  for (const auto& l : loads_) {
    SCOPED_TRACE(l.owner);
    const HttpResponse rep = call(router_->port(), "GET", report(l.owner, "home"), token);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rep.body, m, figures)) << rep.raw;
    const Row& d = rows[l.owner];
    EXPECT_EQ(d.samples, l.samplesInWindow);
    EXPECT_EQ(d.samples, std::stol(m[1].str()));
    EXPECT_DOUBLE_EQ(d.availability, std::stod(m[2].str()));
    EXPECT_EQ(d.median, std::stol(m[3].str()));
    EXPECT_EQ(d.p90, std::stol(m[4].str()));
  }
}

}  // namespace
}  // namespace orvel::test
