#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "probe/guard.hpp"
#include "probe/headers.hpp"
#include "probe/http.hpp"
#include "probe/proxy.hpp"
#include "support/test_network.hpp"

namespace {

using namespace std::chrono_literals;
using orvel::model::Observation;
using orvel::test::TestNetwork;
namespace probe = orvel::probe;
using Headers = std::map<std::string, std::string>;

constexpr const char* kHeaderDeadline =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kBodyDeadline =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr const char* kUserAgent = "Brindlewick-Orvel/0.1 (+https://orvel.dev/)";

const char* const kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

// Name resolution for the probe, like the server's blocking pool, but every job may be
// held back first so that resolution time is large enough to see. Joins its threads.
class Resolver {
 public:
  explicit Resolver(std::chrono::milliseconds delay = 0ms) : delay_(delay) {}
  ~Resolver() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  probe::BlockingRunner runner() {
    return [this](std::function<void()> job) {
      ++calls_;
      std::lock_guard lock(mu_);
      threads_.emplace_back([delay = delay_, job = std::move(job)] {
        std::this_thread::sleep_for(delay);
        job();
      });
    };
  }
  int calls() const { return calls_.load(); }

 private:
  std::chrono::milliseconds delay_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Sets environment variables for the probe built inside its scope, and restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Observation measure(probe::HTTP& http, const std::string& url) {
  return http.Measure(std::stop_token{}, "t1", url, "page");
}

// ---------------------------------------------------------------------------------------
// Header selection and cache classification.

TEST(SelectedHeaders, KeepsTheSixHeadersUnderTheirListedNamesAndDropsEmptyValues) {
  struct Case {
    const char* name;
    Headers response;  // lower-case names, as collected
    Headers want;
  };
  const Case cases[] = {
      {"all six among others",
       {{"x-litespeed-cache", "hit"},
        {"x-cache", "HIT"},
        {"cf-cache-status", "MISS"},
        {"age", "12"},
        {"server", "nginx"},
        {"cache-control", "max-age=60"},
        {"content-type", "text/html"},
        {"via", "1.1 varnish"}},
       {{"X-LiteSpeed-Cache", "hit"},
        {"X-Cache", "HIT"},
        {"CF-Cache-Status", "MISS"},
        {"Age", "12"},
        {"Server", "nginx"},
        {"Cache-Control", "max-age=60"}}},
      {"cf-cache-status and age zero",
       {{"cf-cache-status", "HIT"}, {"age", "0"}},
       {{"CF-Cache-Status", "HIT"}, {"Age", "0"}}},
      {"empty value left out",
       {{"server", ""}, {"cache-control", "no-store"}},
       {{"Cache-Control", "no-store"}}},
      {"none of them", {{"content-length", "5"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe::selectedHeaders(c.response), c.want) << c.name;
  }
}

TEST(CacheStatus, FirstDecidingHeaderWinsAndHitIsTestedFirst) {
  struct Case {
    Headers response;
    const char* want;
  };
  const Case cases[] = {
      {{{"x-cache", "Hit from cache"}, {"cf-cache-status", "MISS"}}, "hit"},
      {{{"cf-cache-status", "DYNAMIC"}}, "miss"},
      {{{"cf-cache-status", "EXPIRED"}}, "unknown"},
      {{{"x-litespeed-cache", "miss"}, {"x-cache", "HIT"}}, "miss"},
      {{{"x-cache", "BYPASS"}}, "miss"},
      {{{"x-litespeed-cache", "stale"}, {"cf-cache-status", "hit"}}, "hit"},
      {{{"x-cache", "MISS, HIT"}}, "hit"},
      {{{"age", "100"}, {"server", "hit-server"}, {"cache-control", "miss"}}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.response) shown += k + "=" + v + " ";
    EXPECT_EQ(probe::cacheStatus(c.response), c.want) << shown;
  }
}

// ---------------------------------------------------------------------------------------
// Proxy choice from the environment.

TEST(ProxyChoice, FollowsSchemeAndNoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "http", "front.test", "80", true},
      {"*", "http", "front.test", "80", false},
      {"front.test", "http", "front.test", "80", false},
      {"front.test", "http", "a.front.test", "80", false},
      {"front.test", "http", "badfront.test", "80", true},
      {".example.com", "http", "a.example.com", "80", false},
      {".example.com", "http", "example.com", "80", true},
      {"*.example.com", "http", "example.com", "80", true},
      {"*.example.com", "http", "deep.a.example.com", "80", false},
      {"front.test:8080", "http", "front.test", "8080", false},
      {"front.test:8080", "http", "front.test", "80", true},
      {" other.test , FRONT.test ", "https", "front.test", "443", false},
      {"203.0.113.9", "http", "203.0.113.9", "80", false},
      {"203.0.113.9", "http", "203.0.113.10", "80", true},
      {"203.0.113.0/24", "http", "203.0.113.77", "80", false},
      {"203.0.113.0/24", "http", "198.51.100.1", "80", true},
      {"2001:db8::/32", "https", "2001:db8::2", "443", false},
      {"[2001:db8::2]:443", "https", "2001:db8::2", "443", false},
      {"[2001:db8::2]:443", "https", "2001:db8::2", "8443", true},
      {"", "http", "localhost", "80", false},
      {"", "http", "127.0.0.1", "80", false},
      {"", "https", "::1", "443", false},
  };
  for (const auto& c : cases) {
    const probe::ProxyEnvironment env{"http://p.test:3128", "http://p.test:3128", c.noProxy};
    const std::string got = probe::proxyFor(env, c.scheme, c.host, c.port);
    EXPECT_EQ(!got.empty(), c.proxied)
        << "NO_PROXY=\"" << c.noProxy << "\" " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxyChoice, EachSchemeUsesOnlyItsOwnSetting) {
  const probe::ProxyEnvironment onlyHTTP{"http://plain.test:3128", "", ""};
  const probe::ProxyEnvironment onlyHTTPS{"", "http://secure.test:3128", ""};
  EXPECT_EQ(probe::proxyFor(onlyHTTP, "http", "front.test", "80"), "http://plain.test:3128");
  EXPECT_EQ(probe::proxyFor(onlyHTTP, "https", "front.test", "443"), "");
  EXPECT_EQ(probe::proxyFor(onlyHTTPS, "https", "front.test", "443"), "http://secure.test:3128");
  EXPECT_EQ(probe::proxyFor(onlyHTTPS, "http", "front.test", "80"), "");
}

TEST(ProxyChoice, UpperCaseVariablesComeFirstAndEmptyOnesDoNotCount) {
  struct Case {
    std::map<std::string, std::string> env;
    probe::ProxyEnvironment want;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       {"http://upper:1", "", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, {"http://lower:1", "", ""}},
      {{{"https_proxy", "http://s:2"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}},
       {"", "http://s:2", "a.test"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> all;
    for (const char* name : kProxyVariables) all[name] = "";
    for (const auto& [k, v] : c.env) all[k] = v;
    ScopedEnv scoped(all);
    const auto got = probe::ProxyEnvironment::fromEnvironment();
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

// ---------------------------------------------------------------------------------------
// Requests that never reach the network.

TEST(RequestBuilding, UnusableURLsFailBeforeAnyLookup) {
  struct Case {
    const char* url;
    const char* errorPrefix;
    bool hasTotal;  // an exchange failure has a total; an unbuildable request does not
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1\": ", false},
      {"http://user:secret@[::1", "parse \"http://user:***@[::1\": ", false},
      {"ftp://front.test/file",
       "Get \"ftp://front.test/file\": unsupported protocol scheme \"ftp\"", true},
  };
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(5s, resolver.runner());
  for (const auto& c : cases) {
    const Observation o = measure(*http, c.url);
    EXPECT_TRUE(o.Error.starts_with(c.errorPrefix)) << c.url << " -> " << o.Error;
    EXPECT_EQ(o.Error.find("secret"), std::string::npos) << o.Error;
    EXPECT_EQ(o.Status, 0) << c.url;
    EXPECT_EQ(o.URL, c.url);
    EXPECT_EQ(o.Source, "orvel");
    EXPECT_EQ(o.TargetID, "t1");
    EXPECT_EQ(o.TargetKind, "page");
    EXPECT_GT(o.TimestampMs, 0);
    if (!c.hasTotal) {
      EXPECT_EQ(o.TotalMs, 0) << c.url;
    }
  }
  EXPECT_EQ(resolver.calls(), 0);
}

// The check libcurl makes right before it opens a socket, behind the pinned addresses:
// whatever it is about to connect to must be public, in either family, and a family that
// is neither cannot be judged and is refused.
TEST(ConnectTimeCheck, RefusesEverySocketAddressThatIsNotPublic) {
  struct Case {
    int family;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {AF_INET, "203.0.113.2", true},
      {AF_INET, "8.8.8.8", true},
      {AF_INET, "127.0.0.1", false},
      {AF_INET, "127.255.255.254", false},
      {AF_INET, "10.0.0.1", false},
      {AF_INET, "172.31.255.255", false},
      {AF_INET, "192.168.0.1", false},
      {AF_INET, "169.254.169.254", false},
      {AF_INET, "0.0.0.0", false},
      {AF_INET, "224.0.0.1", false},
      {AF_INET6, "2001:db8::2", true},
      {AF_INET6, "::1", false},
      {AF_INET6, "::", false},
      {AF_INET6, "fe80::1", false},
      {AF_INET6, "fd00::1", false},
      {AF_INET6, "ff02::1", false},
      {AF_INET6, "::ffff:127.0.0.1", false},
      {AF_INET6, "::ffff:10.0.0.1", false},
      {AF_INET6, "::ffff:203.0.113.2", true},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    if (c.family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4.sin_addr), 1) << c.address;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1) << c.address;
    }
    const auto ip = probe::socketAddress(reinterpret_cast<const sockaddr*>(&storage));
    ASSERT_TRUE(ip.has_value()) << c.address;
    EXPECT_EQ(probe::publicIP(*ip), c.allowed) << c.address;
  }
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(probe::socketAddress(reinterpret_cast<const sockaddr*>(&local)).has_value());
  EXPECT_FALSE(probe::socketAddress(nullptr).has_value());
}

// ---------------------------------------------------------------------------------------
// Cases on the test network.

class ProbeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    net = TestNetwork::instance();
    if (net != nullptr) return;
    if (TestNetwork::lacksPrivilege())
      GTEST_SKIP() << "test network unavailable: " << TestNetwork::unavailableReason();
    FAIL() << "the test network could not be set up: " << TestNetwork::unavailableReason();
  }
  TestNetwork* net = nullptr;
};

TEST_F(ProbeNet, RefusesTargetsThatAreNotPublicWithoutConnecting) {
  struct Case {
    const char* url;
    const char* shownURL;
    const char* host;
    bool looksUp;  // a name, not an IP literal
  };
  const Case cases[] = {
      {"http://mixed.test/status/200", "http://mixed.test/status/200", "mixed.test", true},
      {"http://loop.test/status/200", "http://loop.test/status/200", "loop.test", true},
      {"http://localhost/status/200", "http://localhost/status/200", "localhost", true},
      {"http://user:secret@mixed.test/", "http://user:***@mixed.test/", "mixed.test", true},
      {"http://127.0.0.1/status/200", "http://127.0.0.1/status/200", "127.0.0.1", false},
      {"http://10.1.2.3/status/200", "http://10.1.2.3/status/200", "10.1.2.3", false},
      {"http://[::1]/status/200", "http://[::1]/status/200", "::1", false},
  };
  const auto delay = 30ms;
  for (const auto& c : cases) {
    Resolver resolver(delay);
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const long before = net->connections();
    const Observation o = measure(*http, c.url);
    EXPECT_EQ(o.Error, std::string("Get \"") + c.shownURL + "\": target " + c.host +
                           " resolved to a private or local address");
    EXPECT_EQ(o.Status, 0) << c.url;
    EXPECT_EQ(o.FinalURL, "") << c.url;
    EXPECT_EQ(net->connections(), before) << c.url;
    EXPECT_EQ(resolver.calls(), c.looksUp ? 1 : 0) << c.url;
    if (c.looksUp) {
      EXPECT_GE(o.DNSMs, delay.count()) << c.url;
      EXPECT_GE(o.TotalMs, delay.count()) << c.url;
    } else {
      EXPECT_EQ(o.DNSMs, 0) << c.url;
    }
  }
}

TEST_F(ProbeNet, LooksUpNamesButNeverIPLiterals) {
  struct Case {
    const char* url;
    bool looksUp;
  };
  const Case cases[] = {
      {"http://front.test/status/200", true},     {"http://FRONT.TEST/status/200", true},
      {"http://v6.test/status/200", true},        {"http://both.test/status/200", true},
      {"https://v6.test/status/200", true},       {"http://203.0.113.2/status/200", false},
      {"http://[2001:db8::2]/status/200", false}, {"https://203.0.113.2/status/200", false},
  };
  const auto delay = 30ms;
  for (const auto& c : cases) {
    Resolver resolver(delay);
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const Observation o = measure(*http, c.url);
    EXPECT_EQ(o.Error, "") << c.url;
    EXPECT_EQ(o.Status, 200) << c.url;
    EXPECT_EQ(resolver.calls(), c.looksUp ? 1 : 0) << c.url;
    if (c.looksUp) {
      EXPECT_GE(o.DNSMs, delay.count()) << c.url;
    } else {
      EXPECT_EQ(o.DNSMs, 0) << c.url;
    }
  }
}

TEST_F(ProbeNet, RedirectToAHostThatIsNotPublicFailsTheExchange) {
  struct Case {
    const char* location;  // percent-encoded
    const char* next;
    const char* host;
  };
  const Case cases[] = {
      {"http%3A%2F%2Floop.test%2Fstatus%2F200", "http://loop.test/status/200", "loop.test"},
      {"http%3A%2F%2Fmixed.test%2F", "http://mixed.test/", "mixed.test"},
      {"http%3A%2F%2F127.0.0.1%2Fadmin", "http://127.0.0.1/admin", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const Observation o =
        measure(*http, std::string("http://front.test/redirect-to?url=") + c.location);
    EXPECT_EQ(o.Error, std::string("Get \"") + c.next + "\": target " + c.host +
                           " resolved to a private or local address");
    EXPECT_EQ(o.Status, 0) << c.next;
    EXPECT_EQ(o.FinalURL, "") << c.next;
    EXPECT_EQ(net->requests().size(), before + 1) << "only the first hop reached a server";
  }
}

TEST_F(ProbeNet, FollowsTenRedirectsAndRefusesTheEleventh) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());

  const Observation ten = measure(*http, "http://front.test/redirect/10");
  EXPECT_EQ(ten.Error, "");
  EXPECT_EQ(ten.Status, 200);
  EXPECT_EQ(ten.FinalURL, "http://front.test/redirect/0");

  const Observation eleven = measure(*http, "http://front.test/redirect/11");
  EXPECT_EQ(eleven.Error, "Get \"http://front.test/redirect/0\": stopped after 10 redirects");
  EXPECT_EQ(eleven.Status, 0);
  EXPECT_EQ(eleven.FinalURL, "");
}

TEST_F(ProbeNet, EveryHopCarriesTheUserAgentAndNoHeadersOfOurOwnBesides) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  const auto before = net->requests().size();
  const Observation o = measure(*http, "http://front.test/redirect/3");
  ASSERT_EQ(o.Status, 200) << o.Error;
  const auto seen = net->requests();
  ASSERT_EQ(seen.size(), before + 4);
  for (auto it = seen.begin() + static_cast<long>(before); it != seen.end(); ++it) {
    EXPECT_EQ(it->header("User-Agent"), kUserAgent) << it->target;
    EXPECT_EQ(it->header("Accept-Encoding"), "gzip") << it->target;
    EXPECT_EQ(it->header("Host"), "front.test") << it->target;
    EXPECT_FALSE(it->has("Accept")) << it->target;
    EXPECT_FALSE(it->has("Cookie")) << it->target;
    EXPECT_EQ(it->headers.size(), 3u) << it->target;
  }
}

TEST_F(ProbeNet, SpacesInThePathAreSentPercentEncoded) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  const Observation o = measure(*http, "http://front.test/no such page");
  EXPECT_EQ(o.Status, 404) << o.Error;
  EXPECT_EQ(o.URL, "http://front.test/no such page");
  EXPECT_EQ(o.FinalURL, "http://front.test/no%20such%20page");
  ASSERT_FALSE(net->requests().empty());
  EXPECT_EQ(net->requests().back().target, "/no%20such%20page");
}

TEST_F(ProbeNet, BodyIsCountedAfterDecodingUpToTheCap) {
  struct Case {
    const char* path;
    long bytes;
  };
  const Case cases[] = {
      {"/bytes/9437184", 8388608},
      {"/bytes/8388608", 8388608},
      {"/bytes/8388607", 8388607},
      {"/gzip", 1000},
  };
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(20s, resolver.runner());
  for (const auto& c : cases) {
    const Observation o = measure(*http, std::string("http://front.test") + c.path);
    EXPECT_EQ(o.Error, "") << c.path;
    EXPECT_EQ(o.Status, 200) << c.path;
    EXPECT_EQ(o.Bytes, c.bytes) << c.path;
  }
}

TEST_F(ProbeNet, PooledConnectionHasNoSetUpPhasesAndNoResolutionTime) {
  const auto delay = 300ms;
  for (const char* url : {"http://front.test/status/200", "https://front.test/status/200"}) {
    Resolver resolver(delay);
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const long before = net->connections();
    const Observation first = measure(*http, url);
    const Observation second = measure(*http, url);
    ASSERT_EQ(first.Status, 200) << first.Error;
    ASSERT_EQ(second.Status, 200) << second.Error;
    EXPECT_EQ(net->connections(), before + 1) << url;
    EXPECT_GE(first.DNSMs, delay.count()) << url;
    EXPECT_GE(first.TTFBMs, delay.count()) << url;
    EXPECT_EQ(second.DNSMs, 0) << url;
    EXPECT_EQ(second.ConnectMs, 0) << url;
    EXPECT_EQ(second.TLSMs, 0) << url;
    // The guard still looked the name up, but that time is not part of this exchange.
    EXPECT_EQ(resolver.calls(), 2) << url;
    EXPECT_LT(second.TotalMs, delay.count()) << url;
  }
}

TEST_F(ProbeNet, ErrorStatusesAreRecordedNotFailed) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  for (int status : {200, 404, 500, 503}) {
    const std::string url = "http://front.test/status/" + std::to_string(status);
    const Observation o = measure(*http, url);
    EXPECT_EQ(o.Status, status);
    EXPECT_EQ(o.Error, "") << status;
    EXPECT_EQ(o.FinalURL, url);
    EXPECT_EQ(o.Bytes, static_cast<long>(("status " + std::to_string(status) + "\n").size()));
    EXPECT_EQ(o.Cache, "unknown");
  }
}

TEST_F(ProbeNet, OverallLimitEndsTheExchangeOrTheBody) {
  struct Case {
    const char* path;
    long status;
    std::string error;
    bool someBody;
  };
  const Case cases[] = {
      {"/delay/5000", 0, std::string("Get \"http://front.test/delay/5000\": ") + kHeaderDeadline,
       false},
      {"/slow-body", 200, kBodyDeadline, true},
  };
  const auto limit = 1500ms;
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(limit, resolver.runner());
  for (const auto& c : cases) {
    const std::string url = std::string("http://front.test") + c.path;
    const Observation o = measure(*http, url);
    EXPECT_EQ(o.Error, c.error) << c.path;
    EXPECT_EQ(o.Status, c.status) << c.path;
    EXPECT_EQ(o.FinalURL, c.status > 0 ? url : "") << c.path;
    EXPECT_EQ(o.Bytes > 0, c.someBody) << c.path;
    EXPECT_GE(o.TotalMs, limit.count()) << c.path;
  }
}

TEST_F(ProbeNet, AlreadyEndedSignalFailsAtOnce) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  std::stop_source source;
  source.request_stop();
  const long before = net->connections();
  const Observation o = http->Measure(source.get_token(), "t1", "http://front.test/status/200", "");
  EXPECT_EQ(o.Error, "Get \"http://front.test/status/200\": context canceled");
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(resolver.calls(), 0);
  EXPECT_EQ(net->connections(), before);
}

TEST_F(ProbeNet, EndingTheSignalAbortsTheExchangeInProgress) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(60s, resolver.runner());
  std::stop_source source;
  std::promise<Observation> result;
  http->MeasureAsync(source.get_token(), "t1", "http://front.test/delay/30000", "",
                     [&result](Observation o) { result.set_value(std::move(o)); });
  ASSERT_TRUE(net->waitForRequest("/delay/30000", 10s));
  source.request_stop();
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "cancellation did not end the probe";
  const Observation o = done.get();
  EXPECT_EQ(o.Error, "Get \"http://front.test/delay/30000\": context canceled");
  EXPECT_EQ(o.Status, 0);
  EXPECT_LT(o.TotalMs, 30000);
}

TEST_F(ProbeNet, ProxyComesFromTheEnvironmentAndIsGuardedToo) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    std::string error;
    int port;  // where the request arrived when it succeeded
    const char* target;
  };
  const std::string refused = "target proxy.test resolved to a private or local address";
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}},
       "https://front.test/status/200",
       "Get \"https://front.test/status/200\": " + refused,
       0,
       ""},
      {{{"http_proxy", "http://proxy.test:3128"}},
       "http://front.test/status/200",
       "Get \"http://front.test/status/200\": " + refused,
       0,
       ""},
      {{{"HTTP_PROXY", "http://goodproxy.test:3128"}},
       "http://front.test/status/200",
       "",
       3128,
       "http://front.test/status/200"},
      {{{"HTTP_PROXY", "goodproxy.test:3128"}},
       "http://front.test/status/201",
       "",
       3128,
       "http://front.test/status/201"},
      {{{"HTTP_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", "front.test"}},
       "http://front.test/status/202",
       "",
       80,
       "/status/202"},
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}},
       "http://front.test/status/203",
       "",
       80,
       "/status/203"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    for (const char* name : kProxyVariables) env[name] = "";
    for (const auto& [k, v] : c.env) env[k] = v;
    ScopedEnv scoped(env);
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const Observation o = measure(*http, c.url);
    EXPECT_EQ(o.Error, c.error) << c.url;
    const auto seen = net->requests();
    if (c.error.empty()) {
      ASSERT_EQ(seen.size(), before + 1) << c.url;
      EXPECT_EQ(seen.back().port, c.port) << c.url;
      EXPECT_EQ(seen.back().target, c.target) << c.url;
      EXPECT_EQ(seen.back().headers.size(), 3u) << c.url << ": Host, User-Agent, Accept-Encoding";
    } else {
      EXPECT_EQ(o.Status, 0) << c.url;
      EXPECT_EQ(seen.size(), before) << c.url;
    }
  }
}

TEST_F(ProbeNet, CertificatesAreVerifiedAgainstTheConfiguredAuthority) {
  struct Case {
    std::string caFile;
    bool trusted;
  };
  const Case cases[] = {
      {net->pki().caCert, true},
      {net->pki().otherCACert, false},
  };
  for (const auto& c : cases) {
    ScopedEnv scoped({{"SSL_CERT_FILE", c.caFile}});
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const Observation o = measure(*http, "https://front.test/status/200");
    if (c.trusted) {
      EXPECT_EQ(o.Error, "");
      EXPECT_EQ(o.Status, 200);
    } else {
      EXPECT_TRUE(o.Error.starts_with("Get \"https://front.test/status/200\": ")) << o.Error;
      EXPECT_NE(o.Error.find("certificate"), std::string::npos) << o.Error;
      EXPECT_EQ(o.Status, 0);
    }
  }
}

TEST_F(ProbeNet, PhasesAndFirstByteAreTimedFromTheStart) {
  struct Case {
    std::string url;
    long minTTFB;
    long minTLS;
    bool tls;
  };
  const long slowTLS = net->slowTLSMs();
  const Case cases[] = {
      {"http://front.test/delay/200", 200, 0, false},
      // the first byte of the last response includes the earlier hop
      {"http://front.test/delay/150/redirect-to?url=%2Fdelay%2F150", 300, 0, false},
      {"https://front.test:8443/status/200", slowTLS, slowTLS, true},
  };
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto timed = http->MeasureTimed(std::stop_token{}, "t1", c.url, "page");
    const Observation& o = timed.observation;
    ASSERT_EQ(o.Status, 200) << c.url << ": " << o.Error;
    EXPECT_GE(o.TTFBMs, c.minTTFB) << c.url;
    EXPECT_GE(o.TotalMs, o.TTFBMs) << c.url;
    // The precise figures are the same times: truncated, they are the observation's.
    EXPECT_EQ(timed.times.ttfb.count() / 1000, o.TTFBMs) << c.url;
    EXPECT_EQ(timed.times.total.count() / 1000, o.TotalMs) << c.url;
    if (c.tls) {
      EXPECT_GE(o.TLSMs, c.minTLS) << c.url;
    } else {
      EXPECT_EQ(o.TLSMs, 0) << c.url;
    }
  }
}

TEST_F(ProbeNet, ExchangeWithoutAResponseHasNoPreciseFirstByte) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  const auto timed = http->MeasureTimed(std::stop_token{}, "t1", "http://127.0.0.1/", "page");
  EXPECT_EQ(timed.observation.Status, 0);
  EXPECT_FALSE(timed.observation.Error.empty());
  EXPECT_EQ(timed.times.ttfb.count(), -1);
  EXPECT_GE(timed.times.total.count(), 0);
  EXPECT_EQ(timed.times.total.count() / 1000, timed.observation.TotalMs);
}

TEST_F(ProbeNet, HeadersComeFromTheFinalResponseOnly) {
  struct Case {
    const char* query;
    Headers headers;
    const char* cache;
  };
  const Case cases[] = {
      {"cf-cache-status=HIT&Age=0", {{"CF-Cache-Status", "HIT"}, {"Age", "0"}}, "hit"},
      {"X-Cache=MISS&x-cache=HIT", {{"X-Cache", "MISS"}}, "miss"},
      {"Server=&Cache-Control=no-store", {{"Cache-Control", "no-store"}}, "unknown"},
      {"status=302&Location=%2Fstatus%2F200&X-Cache=HIT", {}, "unknown"},
  };
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  for (const auto& c : cases) {
    const Observation o = measure(*http, std::string("http://front.test/headers?") + c.query);
    ASSERT_EQ(o.Status, 200) << c.query << ": " << o.Error;
    EXPECT_EQ(o.Headers, c.headers) << c.query;
    EXPECT_EQ(o.Cache, c.cache) << c.query;
  }
}

// What carried the final response: protocol, peer address and, for https, the TLS
// version and the leaf certificate's expiry, all of the last hop only.
TEST_F(ProbeNet, RecordsTheConnectionOfTheFinalResponse) {
  struct Case {
    std::string url;
    long status;
    const char* httpVersion;
    const char* remoteIP;
    const char* tlsVersion;  // "" for plain http: then no certificate either
  };
  const Case cases[] = {
      {"http://front.test/status/200", 200, "HTTP/1.1", "203.0.113.2", ""},
      {"http://v6.test/status/404", 404, "HTTP/1.1", "2001:db8::2", ""},
      {"http://front.test/http10", 200, "HTTP/1.0", "203.0.113.2", ""},
      {"https://front.test/status/200", 200, "HTTP/1.1", "203.0.113.2", "TLSv1.3"},
      {"https://[2001:db8::2]/status/200", 200, "HTTP/1.1", "2001:db8::2", "TLSv1.3"},
      {"https://front.test:9443/status/200", 200, "HTTP/2", "203.0.113.2", "TLSv1.2"},
      {"https://v6.test:9443/status/503", 503, "HTTP/2", "2001:db8::2", "TLSv1.2"},
      // from http on IPv4 to HTTP/2 over TLS on IPv6: the second hop is the one described
      {"http://front.test/redirect-to?url=https%3A%2F%2Fv6.test%3A9443%2Fstatus%2F200", 200,
       "HTTP/2", "2001:db8::2", "TLSv1.2"},
      // and back from TLS to plain http: nothing of the first hop's session remains
      {"https://front.test:9443/redirect-to?url=http%3A%2F%2Fv6.test%2Fstatus%2F200", 200,
       "HTTP/1.1", "2001:db8::2", ""},
  };
  const std::int64_t notAfterMs = net->pki().serverNotAfter * 1000;
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const Observation o = measure(*http, c.url);
    ASSERT_EQ(o.Status, c.status) << c.url << ": " << o.Error;
    EXPECT_EQ(o.HTTPVersion, c.httpVersion) << c.url;
    EXPECT_EQ(o.RemoteIP, c.remoteIP) << c.url;
    EXPECT_EQ(o.TLSVersion, c.tlsVersion) << c.url;
    EXPECT_EQ(o.CertNotAfterMs, std::string_view(c.tlsVersion).empty() ? 0 : notAfterMs) << c.url;
  }

  // No response, no connection to describe.
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  const Observation refused = measure(*http, "http://mixed.test/status/200");
  ASSERT_NE(refused.Error, "");
  EXPECT_EQ(refused.HTTPVersion, "");
  EXPECT_EQ(refused.RemoteIP, "");
  EXPECT_EQ(refused.TLSVersion, "");
  EXPECT_EQ(refused.CertNotAfterMs, 0);
}

// libcurl hands out a connection's TLS session only while a transfer uses it, so a probe
// on a pooled connection must read it then, not rely on what a handshake left behind.
TEST_F(ProbeNet, PooledConnectionStillRecordsItsConnection) {
  struct Case {
    const char* url;
    const char* httpVersion;
    const char* tlsVersion;
  };
  const Case cases[] = {
      {"http://v6.test/status/200", "HTTP/1.1", ""},
      {"https://front.test/status/200", "HTTP/1.1", "TLSv1.3"},
      {"https://front.test:9443/status/200", "HTTP/2", "TLSv1.2"},
  };
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const long before = net->connections();
    const Observation first = measure(*http, c.url);
    const Observation second = measure(*http, c.url);
    ASSERT_EQ(first.Status, 200) << c.url << ": " << first.Error;
    ASSERT_EQ(second.Status, 200) << c.url << ": " << second.Error;
    ASSERT_EQ(net->connections(), before + 1) << c.url << ": the second probe reused the first's";
    EXPECT_EQ(second.ConnectMs, 0) << c.url;
    for (const Observation* o : {&first, &second}) {
      EXPECT_EQ(o->HTTPVersion, c.httpVersion) << c.url;
      EXPECT_EQ(o->RemoteIP, first.RemoteIP) << c.url;
      EXPECT_FALSE(o->RemoteIP.empty()) << c.url;
      EXPECT_EQ(o->TLSVersion, c.tlsVersion) << c.url;
      EXPECT_EQ(o->CertNotAfterMs,
                std::string_view(c.tlsVersion).empty() ? 0 : net->pki().serverNotAfter * 1000)
          << c.url;
    }
  }
}

TEST_F(ProbeNet, ResolutionFailureIsTheCause) {
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
  const Observation o = measure(*http, "http://nowhere.test/");
  EXPECT_TRUE(o.Error.starts_with("Get \"http://nowhere.test/\": lookup nowhere.test: "))
      << o.Error;
  EXPECT_EQ(o.Status, 0);
}

TEST_F(ProbeNet, ThousandsInFlightAllComplete) {
  constexpr int kProbes = 1000;
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(30s, resolver.runner());
  std::mutex mu;
  std::vector<Observation> results;
  std::promise<void> all;
  std::atomic<int> calls{0};
  for (int i = 0; i < kProbes; ++i) {
    http->MeasureAsync(std::stop_token{}, std::to_string(i), "http://front.test/delay/500", "",
                       [&](Observation o) {
                         std::lock_guard lock(mu);
                         results.push_back(std::move(o));
                         if (++calls == kProbes) all.set_value();
                       });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(mu);
  std::set<std::string> ids;
  for (const auto& o : results) {
    EXPECT_EQ(o.Status, 200) << o.Error;
    ids.insert(o.TargetID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProbes)) << "every probe answered once";
}

TEST_F(ProbeNet, StoppingFailsEveryOutstandingProbeOnce) {
  constexpr int kProbes = 20;
  Resolver resolver;
  auto http = probe::HTTP::NewHTTP(60s, resolver.runner());
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> errors;
  for (int i = 0; i < kProbes; ++i) {
    http->MeasureAsync(std::stop_token{}, std::to_string(i), "http://front.test/delay/30000", "",
                       [&](Observation o) {
                         std::lock_guard lock(mu);
                         errors[o.TargetID].push_back(o.Error);
                       });
  }
  ASSERT_TRUE(net->waitForRequest("/delay/30000", 10s));
  http.reset();
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), static_cast<size_t>(kProbes));
  for (const auto& [id, texts] : errors) {
    ASSERT_EQ(texts.size(), 1u) << id;
    EXPECT_EQ(texts.front(), "Get \"http://front.test/delay/30000\": probe stopped") << id;
  }
}

// ---------------------------------------------------------------------------------------
// The guard against addresses that are not public, where a plain lookup would not do.

// Escapes text for a query value of the target server's /redirect-to.
std::string queryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string refusedText(std::string_view url, std::string_view host) {
  return "Get \"" + std::string(url) + "\": target " + std::string(host) +
         " resolved to a private or local address";
}

// Gives a name back its fixed answers however the test ends.
class ExtraHosts {
 public:
  explicit ExtraHosts(const TestNetwork& net) : net_(net) {}
  ~ExtraHosts() { net_.setExtraHosts(""); }
  ExtraHosts(const ExtraHosts&) = delete;
  ExtraHosts& operator=(const ExtraHosts&) = delete;
  bool set(const std::string& lines) const { return net_.setExtraHosts(lines); }

 private:
  const TestNetwork& net_;
};

// Runs the guard's lookup at once, on the probe engine's own thread, and then changes
// what the name stands for. The engine cannot start the transfer before the change, so
// anything that looked the name up again would get the new answer.
class RebindingResolver {
 public:
  RebindingResolver(const ExtraHosts& hosts, std::string after)
      : hosts_(hosts), after_(std::move(after)) {}
  probe::BlockingRunner runner() {
    return [this](std::function<void()> job) {
      job();
      ++lookups_;
      rewritten_ = hosts_.set(after_);
    };
  }
  int lookups() const { return lookups_; }
  bool rewritten() const { return rewritten_; }

 private:
  const ExtraHosts& hosts_;
  std::string after_;
  int lookups_ = 0;
  bool rewritten_ = false;
};

// Listens on port 80 of both loopback addresses of the test side, where nothing else
// does, and tells whether anything connected there.
class LoopbackTrap {
 public:
  LoopbackTrap() {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_addr = in6addr_loopback;
    listen4_ = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    listen6_ = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  ~LoopbackTrap() {
    for (const int fd : {listen4_, listen6_}) {
      if (fd >= 0) close(fd);
    }
  }
  LoopbackTrap(const LoopbackTrap&) = delete;
  LoopbackTrap& operator=(const LoopbackTrap&) = delete;

  bool listening() const { return listen4_ >= 0 && listen6_ >= 0; }
  // Connections completed since the last call: the kernel accepts them on our behalf.
  int connections() {
    int count = 0;
    for (const int fd : {listen4_, listen6_}) {
      for (int client; (client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        close(client);
        ++count;
      }
    }
    return count;
  }

 private:
  static int listenOn(const sockaddr* address, socklen_t length) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    if (address->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, address, length) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int listen4_ = -1;
  int listen6_ = -1;
};

// The guard looks a name up once and pins what it vetted; nothing may look the name up
// again between the check and the connection, or a name that changes its answer in
// between would lead the probe to an address nobody checked.
TEST_F(ProbeNet, NameThatChangesAfterTheLookupNeverReachesItsNewAddress) {
  // 4 labels of 63 characters: too long for libcurl to take pinned addresses for. The
  // exchange fails rather than fall back to a lookup of libcurl's own.
  const std::string unpinnable = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(63, 'd') + ".test";
  struct Case {
    std::string host;  // as written in the URL
    std::string name;  // as the hosts file knows it
    const char* before;
    const char* after;
    bool reachesVettedAddress;  // else the exchange fails without connecting anywhere
  };
  const Case cases[] = {
      {"rebind.test", "rebind.test", "203.0.113.2", "127.0.0.1", true},
      {"rebind.test", "rebind.test", "2001:db8::2", "::1", true},
      {"rebind.test", "rebind.test", "203.0.113.2", "10.20.30.40", true},
      // Spellings libcurl normalises: the pin must be under the name and port it dials.
      {"REBIND.test:0080", "rebind.test", "203.0.113.2", "127.0.0.1", true},
      {"b\xc3\xbc"
       "cher.test",
       "xn--bcher-kva.test", "203.0.113.2", "127.0.0.1", true},
      {"rebind.test.", "rebind.test.", "203.0.113.2", "127.0.0.1", true},
      {unpinnable, unpinnable, "203.0.113.2", "127.0.0.1", false},
  };
  LoopbackTrap trap;
  ASSERT_TRUE(trap.listening());
  for (const auto& c : cases) {
    const std::string label = c.host + " " + c.before + " -> " + c.after;
    ExtraHosts hosts(*net);
    ASSERT_TRUE(hosts.set(std::string(c.before) + " " + c.name + "\n"));
    RebindingResolver resolver(hosts, std::string(c.after) + " " + c.name + "\n");
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const std::string url = "http://" + c.host + "/status/200";
    const Observation o = measure(*http, url);
    ASSERT_EQ(resolver.lookups(), 1) << label << ": " << o.Error;
    ASSERT_TRUE(resolver.rewritten()) << label;
    EXPECT_EQ(trap.connections(), 0) << label;
    const auto seen = net->requests();
    if (c.reachesVettedAddress) {
      EXPECT_EQ(o.Error, "") << label;
      EXPECT_EQ(o.Status, 200) << label;
      ASSERT_EQ(seen.size(), before + 1) << label;
      EXPECT_EQ(seen.back().target, "/status/200") << label;
    } else {
      EXPECT_TRUE(o.Error.starts_with("Get \"" + url + "\": ")) << label << ": " << o.Error;
      EXPECT_EQ(o.Status, 0) << label;
      EXPECT_EQ(seen.size(), before) << label;
    }
  }
}

TEST_F(ProbeNet, RedirectToAnotherSchemeIsNotFollowed) {
  struct Case {
    const char* location;
    const char* next;  // as libcurl resolved it against the first hop's URL
    const char* scheme;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd", "file"},
      {"FILE:///etc/hostname", "file:///etc/hostname", "file"},
      {"ftp://front.test/file", "ftp://front.test/file", "ftp"},
      {"gopher://front.test/", "gopher://front.test/", "gopher"},
      {"dict://front.test:80/d:word", "dict://front.test:80/d:word", "dict"},
      {"ldap://front.test/o=x", "ldap://front.test/o=x", "ldap"},
      {"telnet://front.test:80/", "telnet://front.test:80/", "telnet"},
      {"tftp://front.test/file", "tftp://front.test/file", "tftp"},
      {"scp://front.test/file", "scp://front.test/file", "scp"},
  };
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const long connections = net->connections();
    const Observation o =
        measure(*http, "http://front.test/redirect-to?url=" + queryValue(c.location));
    EXPECT_EQ(o.Error, std::string("Get \"") + c.next + "\": unsupported protocol scheme \"" +
                           c.scheme + "\"")
        << c.location;
    EXPECT_EQ(o.Status, 0) << c.location;
    EXPECT_EQ(o.FinalURL, "") << c.location;
    EXPECT_EQ(resolver.calls(), 1) << c.location << ": only the first hop's name";
    EXPECT_EQ(net->requests().size(), before + 1) << c.location;
    EXPECT_EQ(net->connections(), connections + 1) << c.location;
  }
}

// libcurl reads a host made of numbers the way inet_aton does (shortened forms, octal,
// hexadecimal, one 32-bit number) and writes IPv6 addresses in their shortest form; the
// guard must judge the address libcurl would dial, on the first hop as on a redirect.
TEST_F(ProbeNet, EverySpellingOfAnAddressThatIsNotPublicIsRefused) {
  struct Case {
    const char* host;        // as written in the URL
    const char* address;     // as libcurl reads it
    const char* onRedirect;  // the host in the redirect's URL as libcurl hands it back
  };
  const Case cases[] = {
      {"127.1", "127.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1", "127.0.0.1"},
      {"0x7F.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1", "127.0.0.1"},
      {"127.000.000.001", "127.0.0.1", "127.0.0.1"},
      {"012.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"10.1", "10.0.0.1", "10.0.0.1"},
      {"192.168.1", "192.168.0.1", "192.168.0.1"},
      {"0xac.0x10.0.1", "172.16.0.1", "172.16.0.1"},
      {"0xa9.0xfe.0xa9.0xfe", "169.254.169.254", "169.254.169.254"},
      {"0", "0.0.0.0", "0.0.0.0"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"[::ffff:7f00:1]", "::ffff:7f00:1", "[::ffff:7f00:1]"},
      {"[0:0:0:0:0:0:0:1]", "::1", "[::1]"},
      {"[::]", "::", "[::]"},
      {"[fe80::1]", "fe80::1", "[fe80::1]"},
      {"[FC00::1]", "fc00::1", "[FC00::1]"},
  };
  LoopbackTrap trap;
  ASSERT_TRUE(trap.listening());
  for (const auto& c : cases) {
    const std::string url = std::string("http://") + c.host + "/status/200";
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();

    const Observation direct = measure(*http, url);
    EXPECT_EQ(direct.Error, refusedText(url, c.address)) << url;
    const Observation redirected =
        measure(*http, "http://front.test/redirect-to?url=" + queryValue(url));
    EXPECT_EQ(redirected.Error,
              refusedText(std::string("http://") + c.onRedirect + "/status/200", c.address))
        << url;
    EXPECT_EQ(redirected.Status, 0) << url;

    EXPECT_EQ(resolver.calls(), 1) << url << ": an address is never looked up";
    EXPECT_EQ(net->requests().size(), before + 1) << url << ": only the first hop arrived";
    EXPECT_EQ(trap.connections(), 0) << url;
  }
}

// A name outside ASCII is looked up, pinned and sent in its ASCII form, whichever way
// the URL spells it.
TEST_F(ProbeNet, InternationalisedNamesAreLookedUpAndSentInTheirASCIIForm) {
  ExtraHosts hosts(*net);
  ASSERT_TRUE(hosts.set("203.0.113.2 xn--bcher-kva.test\n127.0.0.1 xn--strae-oqa.test\n"));
  struct Case {
    const char* url;
    const char* error;  // "" when it reaches the target
  };
  const Case cases[] = {
      {"http://b\xc3\xbc"
       "cher.test/status/200",
       ""},
      {"http://B\xc3\x9c"
       "CHER.test/status/200",
       ""},
      {"http://b%C3%BC"
       "cher.test/status/200",
       ""},
      {"https://b\xc3\xbc"
       "cher.test:9443/status/200",
       ""},
      {"http://stra\xc3\x9f"
       "e.test/status/200",
       "target xn--strae-oqa.test resolved to a private or local address"},
  };
  for (const auto& c : cases) {
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const Observation o = measure(*http, c.url);
    EXPECT_EQ(resolver.calls(), 1) << c.url;
    const auto seen = net->requests();
    if (*c.error != '\0') {
      EXPECT_EQ(o.Error, std::string("Get \"") + c.url + "\": " + c.error) << c.url;
      EXPECT_EQ(seen.size(), before) << c.url;
      continue;
    }
    EXPECT_EQ(o.Error, "") << c.url;
    EXPECT_EQ(o.Status, 200) << c.url;
    ASSERT_EQ(seen.size(), before + 1) << c.url;
    EXPECT_TRUE(seen.back().header("Host").starts_with("xn--bcher-kva.test")) << c.url;
  }
}

TEST_F(ProbeNet, ProxiesOfOtherSchemesAreUsedOrRefusedAsConfigured) {
  struct Case {
    const char* proxy;  // HTTP_PROXY
    const char* path;
    std::string error;  // "" when it goes through
    int port;           // where the request arrived
    const char* socks;  // the destination a socks5 proxy was asked for; "" for none
  };
  const std::string refused = "target proxy.test resolved to a private or local address";
  const Case cases[] = {
      {"ftp://goodproxy.test:21", "/status/211", "unsupported proxy scheme \"ftp\"", 0, ""},
      {"socks4://goodproxy.test:1080", "/status/212", "unsupported proxy scheme \"socks4\"", 0, ""},
      {"socks5://proxy.test:1080", "/status/213", refused, 0, ""},
      // The target's name goes to the proxy, which resolves it; the port is explicit.
      {"socks5://goodproxy.test:1080", "/status/214", "", 1080, "front.test:80"},
      {"socks5://goodproxy.test", "/status/215", "", 1080, "front.test:80"},
      {"socks5h://goodproxy.test:1080", "/status/216", "", 1080, "front.test:80"},
      // TLS to the proxy, then the request in absolute form.
      {"https://goodproxy.test:3129", "/status/217", "", 3129, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    for (const char* name : kProxyVariables) env[name] = "";
    env["HTTP_PROXY"] = c.proxy;
    ScopedEnv scoped(env);
    Resolver resolver;
    auto http = probe::HTTP::NewHTTP(10s, resolver.runner());
    const auto before = net->requests().size();
    const auto socksBefore = net->socksDestinations().size();
    const std::string url = std::string("http://front.test") + c.path;
    const Observation o = measure(*http, url);
    const auto seen = net->requests();
    const auto socks = net->socksDestinations();
    if (!c.error.empty()) {
      EXPECT_EQ(o.Error, "Get \"" + url + "\": " + c.error) << c.proxy;
      EXPECT_EQ(o.Status, 0) << c.proxy;
      EXPECT_EQ(seen.size(), before) << c.proxy;
      EXPECT_EQ(socks.size(), socksBefore) << c.proxy;
      continue;
    }
    EXPECT_EQ(o.Error, "") << c.proxy;
    EXPECT_EQ(o.Status, std::atoi(c.path + 8)) << c.proxy;
    EXPECT_EQ(resolver.calls(), 1) << c.proxy << ": the proxy's name only";
    ASSERT_EQ(seen.size(), before + 1) << c.proxy;
    EXPECT_EQ(seen.back().port, c.port) << c.proxy;
    if (*c.socks != '\0') {
      ASSERT_EQ(socks.size(), socksBefore + 1) << c.proxy;
      EXPECT_EQ(socks.back(), c.socks) << c.proxy;
      EXPECT_EQ(seen.back().target, c.path) << c.proxy;
    } else {
      EXPECT_EQ(socks.size(), socksBefore) << c.proxy;
      EXPECT_EQ(seen.back().target, url) << c.proxy;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The probe reads these when it is built; tests set them explicitly where they matter.
  for (const char* name : kProxyVariables) unsetenv(name);
  unsetenv("SSL_CERT_DIR");
  if (!GTEST_FLAG_GET(list_tests)) {
    TestNetwork::setUp(ORVEL_TARGET_SERVER);
    if (auto* net = TestNetwork::instance()) setenv("SSL_CERT_FILE", net->pki().caCert.c_str(), 1);
  }
  // A thousand probes in flight are a thousand descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return RUN_ALL_TESTS();
}
