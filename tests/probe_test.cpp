#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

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

// ---------------------------------------------------------------------------------------
// Cases on the test network.

class ProbeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    net = TestNetwork::instance();
    if (net == nullptr)
      GTEST_SKIP() << "test network unavailable: " << TestNetwork::unavailableReason();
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
    const Observation o = measure(*http, c.url);
    ASSERT_EQ(o.Status, 200) << c.url << ": " << o.Error;
    EXPECT_GE(o.TTFBMs, c.minTTFB) << c.url;
    EXPECT_GE(o.TotalMs, o.TTFBMs) << c.url;
    if (c.tls) {
      EXPECT_GE(o.TLSMs, c.minTLS) << c.url;
    } else {
      EXPECT_EQ(o.TLSMs, 0) << c.url;
    }
  }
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
