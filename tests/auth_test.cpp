// The two token verifiers against a loopback key-set server, with clocks of our own.

#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/token_minter.hpp"

namespace orvel::auth {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::TestKey;

constexpr std::int64_t kNow = 1'700'000'000;  // seconds since 1970 on the test's wall clock

// Wall and monotonic time that only move when a test moves them.
struct Clocks {
  std::chrono::system_clock::time_point wall{std::chrono::seconds(kNow)};
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};

  // Key-set lookups read the monotonic clock once they hold the set, before they decide
  // to fetch or to wait: a count of reads tells a test which lookups got that far.
  std::atomic<int> monoReads{0};

  VerifierOptions options(KeySetFetch fetch = {}) {
    VerifierOptions o;
    o.now = [this] { return wall; };
    o.monotonicNow = [this] {
      ++monoReads;
      return mono;
    };
    o.fetch = std::move(fetch);
    return o;
  }

  // False when fewer than n reads happened within a generous time.
  bool awaitMonoReads(int n) const {
    for (int i = 0; i < 2000 && monoReads.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return monoReads.load() >= n;
  }
};

// A key-set endpoint whose document and status a test can change between requests.
class KeySetServer {
 public:
  KeySetServer() : server_([this](const FakeRequest&) { return reply(); }) {}

  // `encoding` names how the document is already encoded ("gzip"), if at all.
  void serve(std::string document, int status = 200, std::string encoding = "") {
    std::lock_guard lock(mu_);
    document_ = std::move(document);
    status_ = status;
    encoding_ = std::move(encoding);
  }
  void delayBy(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  std::string url() const { return server_.url("/keys"); }
  std::size_t fetches() const { return server_.requestCount(); }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  FakeReply reply() {
    std::lock_guard lock(mu_);
    FakeReply r{status_, document_, {{"Content-Type", "application/json"}}, delay_};
    if (!encoding_.empty()) r.headers["Content-Encoding"] = encoding_;
    return r;
  }
  std::mutex mu_;
  std::string document_ = R"({"keys":[]})";
  int status_ = 200;
  std::string encoding_;
  std::chrono::milliseconds delay_{0};
  FakeHttpServer server_;
};

// A key-set transport without a network: counts its fetches and, while held, keeps each
// fetch waiting until released or given up, then answers with what it serves by then.
class MemoryKeySet {
 public:
  static constexpr const char* kURL = "https://keys.example/jwks";

  void serve(std::string document, int status = 200) {
    std::lock_guard lock(mu_);
    document_ = std::move(document);
    status_ = status;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  // False when fewer than n fetches have begun within a generous time.
  bool awaitFetches(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return fetches_ >= n; });
  }
  KeySetFetch fetch() {
    return [this](std::stop_token stop, const std::string& url) -> Result<KeySetAnswer> {
      std::unique_lock lock(mu_);
      ++fetches_;
      changed_.notify_all();
      if (!changed_.wait(lock, stop, [&] { return !held_; })) {
        return std::unexpected(canceledFetch(url));
      }
      return KeySetAnswer{status_, document_};
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::string document_ = R"({"keys":[]})";
  int status_ = 200;
  bool held_ = false;
  int fetches_ = 0;
};

// Lets go of a held fetch however a test ends, before the calls waiting on it are joined.
struct ReleaseOnExit {
  MemoryKeySet& keys;
  ~ReleaseOnExit() { keys.release(); }
};

std::string why(const Status& st) {
  return st ? std::string() : st.error().message;
}

const TestKey& edKey() {
  static const TestKey k = TestKey::ed25519();
  return k;
}
const TestKey& otherEdKey() {
  static const TestKey k = TestKey::ed25519();
  return k;
}
const TestKey& rsaKey() {
  static const TestKey k = TestKey::rsa(2048);
  return k;
}
const TestKey& otherRsaKey() {
  static const TestKey k = TestKey::rsa(2048);
  return k;
}

std::string text(const bj::object& o) {
  return bj::serialize(o);
}

// ---------------------------------------------------------------- workload tokens

constexpr const char* kIssuer = "https://jobs.example/id";
constexpr const char* kAudience = "orvel";

bj::object workloadClaims() {
  return {{"iss", kIssuer},
          {"aud", kAudience},
          {"sub", "job:42"},
          {"exp", kNow + 300},
          {"nbf", kNow - 10},
          {"owner", "acme"},
          {"project", "shop"},
          {"assembly_line_id", "main"},
          {"station_id", "deploy"},
          {"task_id", "t1"},
          {"job_id", "j1"},
          {"run_id", "r1"},
          {"scope", "orvel:reports:read orvel:measurements:read"}};
}

bj::object edHeader(const char* kid = "k1") {
  return {{"alg", "EdDSA"}, {"kid", kid}, {"typ", "JWT"}};
}

class WorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.serve(test::keySet({edKey().jwk("k1")}));
    v = NewVerifier(kIssuer, kAudience, keys.url(), clocks.options());
  }

  Result<WorkloadClaims> verify(const std::string& token) { return v->Verify({}, token); }

  std::string token(const bj::object& claims, const bj::object& header = edHeader(),
                    const TestKey& key = edKey()) {
    return test::mint(key, text(header), text(claims));
  }

  Clocks clocks;
  KeySetServer keys;
  std::shared_ptr<Verifier> v;
};

TEST_F(WorkloadTest, AcceptsAWellFormedTokenAndReturnsTheJobIdentity) {
  auto claims = workloadClaims();
  claims["iss"] = std::string(kIssuer) + "/";
  claims["aud"] = bj::array{"other", 5, nullptr, bj::array{kAudience}, kAudience};
  claims["scope"] = "  orvel:reports:read \t\n orvel:x  ";
  auto got = verify(token(claims));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Issuer, std::string(kIssuer) + "/");
  EXPECT_EQ(got->Audience, (std::vector<std::string>{"other", kAudience}));
  EXPECT_EQ(got->Subject, "job:42");
  EXPECT_EQ(got->ExpiresAt.time_since_epoch().count(), kNow + 300);
  EXPECT_EQ(got->Owner, "acme");
  EXPECT_EQ(got->Project, "shop");
  EXPECT_EQ(got->AssemblyLineID, "main");
  EXPECT_EQ(got->StationID, "deploy");
  EXPECT_EQ(got->TaskID, "t1");
  EXPECT_EQ(got->JobID, "j1");
  EXPECT_EQ(got->RunID, "r1");
  EXPECT_EQ(got->Scopes, (std::vector<std::string>{"orvel:reports:read", "orvel:x"}));
}

TEST_F(WorkloadTest, SplitsScopesAtAnyRunOfWhiteSpace) {
  const struct {
    std::optional<std::string> scope;
    std::vector<std::string> want;
  } cases[] = {
      {"a  b\n", {"a", "b"}},
      {"\xC2\xA0"
       "a\xE3\x80\x80"
       "b\xE2\x80\x83",
       {"a", "b"}},  // no-break, ideographic, em space
      {"   ", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto claims = workloadClaims();
    if (c.scope) {
      claims["scope"] = *c.scope;
    } else {
      claims.erase("scope");
    }
    auto got = verify(token(claims));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Scopes, c.want) << (c.scope ? *c.scope : "(absent)");
  }
}

TEST_F(WorkloadTest, AcceptsTokensMissingEverythingButIssuerAudienceAndExpiry) {
  const bj::object claims{{"iss", kIssuer}, {"aud", kAudience}, {"exp", kNow}};
  auto got = verify(token(claims));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Owner, "");
  EXPECT_EQ(got->StationID, "");
  EXPECT_TRUE(got->Scopes.empty());
}

TEST_F(WorkloadTest, ReadsMembersWithoutRegardToCase) {
  bj::object claims = workloadClaims();
  claims.erase("owner");
  claims.erase("aud");
  claims["OWNER"] = "acme";
  claims["Aud"] = kAudience;
  const bj::object header{{"ALG", "EdDSA"}, {"Kid", "k1"}};
  auto got = verify(token(claims, header));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Owner, "acme");
}

// One row per way a token can fail, with the exact message it must get.
struct Refusal {
  std::string name;
  std::function<std::string()> token;
  std::string want;
};

TEST_F(WorkloadTest, RefusesMalformedTokensWithTheirMessages) {
  const std::string good = token(workloadClaims());
  const auto segments = [&](int i) {
    std::size_t start = 0;
    for (int k = 0; k < i; ++k) start = good.find('.', start) + 1;
    return good.substr(start, good.find('.', start) - start);
  };
  auto withClaim = [&](const char* name, bj::value value) {
    auto c = workloadClaims();
    c[name] = std::move(value);
    return token(c);
  };
  auto without = [&](const char* name) {
    auto c = workloadClaims();
    c.erase(name);
    return token(c);
  };
  const std::vector<Refusal> cases = {
      {"four parts", [&] { return good + ".x"; }, "token is not a JWT"},
      {"two parts", [&] { return segments(0) + "." + segments(1); }, "token is not a JWT"},
      {"empty", [&] { return std::string(); }, "token is not a JWT"},
      {"header not base64url", [&] { return test::joinSegments("ey!J", segments(1), segments(2)); },
       "illegal base64 data at input byte 2"},
      {"header not JSON",
       [&] { return test::joinSegments(test::base64url("{alg"), segments(1), segments(2)); },
       ""},  // the JSON reader's own message; checked below by prefix
      {"header nested beyond the reader's limit",
       [&] {
         return test::joinSegments(test::base64url(std::string(20000, '[')), segments(1),
                                   segments(2));
       },
       ""},
      {"alg in lower case",
       [&] {
         return token(workloadClaims(), {{"alg", "eddsa"}, {"kid", "k1"}});
       },
       "unsupported JWT header"},
      {"kid missing",
       [&] {
         return token(workloadClaims(), {{"alg", "EdDSA"}});
       },
       "unsupported JWT header"},
      {"kid of the wrong type",
       [&] {
         return token(workloadClaims(), {{"alg", "EdDSA"}, {"kid", 7}});
       },
       "json: cannot decode number into header.kid"},
      {"unknown key id", [&] { return token(workloadClaims(), edHeader("nope")); },
       "unknown signing key \"nope\""},
      {"signature with padding", [&] { return good + "="; }, "invalid JWT signature"},
      {"signature of 63 bytes",
       [&] {
         return test::joinSegments(segments(0), segments(1), test::base64url(std::string(63, 'x')));
       },
       "invalid JWT signature"},
      {"signed by another key", [&] { return token(workloadClaims(), edHeader(), otherEdKey()); },
       "invalid JWT signature"},
      {"payload changed after signing",
       [&] {
         auto c = workloadClaims();
         c["owner"] = "mallory";
         return test::joinSegments(segments(0), test::base64url(text(c)), segments(2));
       },
       "invalid JWT signature"},
      {"exp as a string", [&] { return withClaim("exp", bj::string("1700000300")); },
       "json: cannot decode string into claims.exp"},
      {"exp with a fraction", [&] { return withClaim("exp", 1700000300.5); },
       "json: cannot decode number into claims.exp"},
      {"scope as a list", [&] { return withClaim("scope", bj::array{"a"}); },
       "json: cannot decode array into claims.scope"},
      {"wrong issuer", [&] { return withClaim("iss", "https://evil.example/id/"); },
       "unexpected issuer \"https://evil.example/id/\""},
      {"issuer with a control byte", [&] { return withClaim("iss", "a\nb"); },
       "unexpected issuer \"a\\nb\""},
      {"wrong audience", [&] { return withClaim("aud", "someone-else"); }, "unexpected audience"},
      {"audience as a number", [&] { return withClaim("aud", 5); }, "unexpected audience"},
      {"audience as an object",
       [&] {
         return withClaim("aud", bj::object{{"orvel", 1}});
       },
       "unexpected audience"},
      {"audience missing", [&] { return without("aud"); }, "unexpected audience"},
      {"exp missing", [&] { return without("exp"); }, "token expired"},
      {"exp 31 seconds ago", [&] { return withClaim("exp", kNow - 31); }, "token expired"},
      {"exp negative", [&] { return withClaim("exp", -1); }, "token expired"},
      {"nbf 31 seconds ahead", [&] { return withClaim("nbf", kNow + 31); }, "token not active"},
      // Order: the issuer is tested before the audience, the audience before the window.
      {"wrong issuer, expired",
       [&] {
         auto c = workloadClaims();
         c["iss"] = "x";
         c["exp"] = 1;
         return token(c);
       },
       "unexpected issuer \"x\""},
      {"wrong audience, expired",
       [&] {
         auto c = workloadClaims();
         c["aud"] = "x";
         c["exp"] = 1;
         return token(c);
       },
       "unexpected audience"},
      {"bad signature, bad claims",
       [&] {
         auto c = workloadClaims();
         c["exp"] = "soon";
         return test::joinSegments(segments(0), test::base64url(text(c)), segments(2));
       },
       "invalid JWT signature"},
  };
  for (const auto& c : cases) {
    auto got = verify(c.token());
    ASSERT_FALSE(got) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(got.error().message.rfind("json: ", 0), 0u)
          << c.name << ": " << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

TEST_F(WorkloadTest, ReadsDeeplyNestedClaimsWithinTheReadersLimit) {
  const std::string deep = std::string(5000, '[') + "\"orvel\"" + std::string(5000, ']');
  std::string payload = text(workloadClaims());
  payload.insert(1, "\"extra\":" + deep + ",");
  auto got = verify(test::mint(edKey(), text(edHeader()), payload));
  EXPECT_TRUE(got) << got.error().message;

  // An audience list whose one element is a list names no audience.
  payload = text(workloadClaims());
  const std::string aud = "\"aud\":\"orvel\"";
  payload.replace(payload.find(aud), aud.size(), "\"aud\":" + deep);
  got = verify(test::mint(edKey(), text(edHeader()), payload));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unexpected audience");
}

TEST_F(WorkloadTest, AllowsThirtySecondsOfClockSkewOnEachSide) {
  const struct {
    const char* name;
    std::int64_t exp, nbf;
    std::chrono::milliseconds past;  // moves the wall clock past whole seconds
    const char* want;                // empty: accepted
  } cases[] = {
      {"exp 29 s ago", kNow - 29, 0, 0ms, ""},
      {"exp exactly 30 s ago", kNow - 30, 0, 0ms, ""},
      {"exp 30 s and a moment ago", kNow - 30, 0, 1ms, "token expired"},
      {"exp 31 s ago", kNow - 31, 0, 0ms, "token expired"},
      {"nbf 29 s ahead", kNow + 300, kNow + 29, 0ms, ""},
      {"nbf exactly 30 s ahead", kNow + 300, kNow + 30, 0ms, ""},
      {"nbf 31 s ahead", kNow + 300, kNow + 31, 0ms, "token not active"},
      {"nbf 30 s ahead of a moment before the second", kNow + 300, kNow + 30, -1ms,
       "token not active"},
      {"nbf negative", kNow + 300, -5, 0ms, ""},
  };
  for (const auto& c : cases) {
    clocks.wall = std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) + c.past;
    auto claims = workloadClaims();
    claims["exp"] = c.exp;
    claims["nbf"] = c.nbf;
    auto got = verify(token(claims));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

TEST(WorkloadIssuer, MatchesWithoutTrailingSlashesAndQuotesTheTokenIssuerAsSent) {
  Clocks clocks;
  KeySetServer keys;
  keys.serve(test::keySet({edKey().jwk("k1")}));
  auto v = NewVerifier("https://jobs.example/id//", kAudience, keys.url(), clocks.options());
  EXPECT_EQ(v->issuer(), "https://jobs.example/id");

  auto claims = workloadClaims();
  claims["iss"] = "https://jobs.example/id/";
  auto ok = v->Verify({}, test::mint(edKey(), text(edHeader()), text(claims)));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->Issuer, "https://jobs.example/id/");

  claims["iss"] = "https://jobs.example/other/";
  auto bad = v->Verify({}, test::mint(edKey(), text(edHeader()), text(claims)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unexpected issuer \"https://jobs.example/other/\"");
}

TEST_F(WorkloadTest, FetchesNothingForTokensRefusedBeforeTheKeyLookup) {
  verify("a.b.c.d");
  verify(token(workloadClaims(), {{"alg", "RS256"}, {"kid", "k1"}}));
  verify(token(workloadClaims(), {{"alg", "EdDSA"}}));
  EXPECT_EQ(keys.fetches(), 0u);
}

TEST_F(WorkloadTest, KeepsOnlyUsableEd25519EntriesOfTheKeySet) {
  const std::string x = edKey().x();
  const std::string x31 = test::base64url(std::string(31, 'a'));
  const struct {
    const char* name;
    std::string entry;
    bool usable;
  } cases[] = {
      {"complete", R"({"kty":"OKP","crv":"Ed25519","kid":"k","x":")" + x + R"(","alg":"EdDSA"})",
       true},
      {"names in capitals",
       R"({"KTY":"OKP","Crv":"Ed25519","KID":"k","X":")" + x + R"(","ALG":"EdDSA"})", true},
      {"X25519 curve", R"({"kty":"OKP","crv":"X25519","kid":"k","x":")" + x + R"(","alg":"EdDSA"})",
       false},
      {"wrong key type",
       R"({"kty":"EC","crv":"Ed25519","kid":"k","x":")" + x + R"(","alg":"EdDSA"})", false},
      {"alg missing", R"({"kty":"OKP","crv":"Ed25519","kid":"k","x":")" + x + R"("})", false},
      {"alg in lower case",
       R"({"kty":"OKP","crv":"Ed25519","kid":"k","x":")" + x + R"(","alg":"eddsa"})", false},
      {"x of 31 bytes",
       R"({"kty":"OKP","crv":"Ed25519","kid":"k","x":")" + x31 + R"(","alg":"EdDSA"})", false},
      {"x with padding",
       R"({"kty":"OKP","crv":"Ed25519","kid":"k","x":")" + x + R"(=","alg":"EdDSA"})", false},
  };
  for (const auto& c : cases) {
    keys.serve(test::keySet({c.entry}));
    auto fresh = NewVerifier(kIssuer, kAudience, keys.url(), clocks.options());
    auto got = fresh->Verify({}, token(workloadClaims(), edHeader("k")));
    if (c.usable) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "unknown signing key \"k\"") << c.name;
    }
  }
}

TEST_F(WorkloadTest, LaterEntryWithTheSameKeyIdWins) {
  keys.serve(test::keySet({edKey().jwk("k1"), otherEdKey().jwk("k1")}));
  EXPECT_TRUE(verify(token(workloadClaims(), edHeader(), otherEdKey())));
  auto first = verify(token(workloadClaims(), edHeader(), edKey()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "invalid JWT signature");
}

TEST_F(WorkloadTest, RefusesKeySetDocumentsOfTheWrongShape) {
  const struct {
    const char* doc;
    const char* want;  // empty: the JSON parser's own message
  } cases[] = {
      {R"({"keys":[{"kty":"OKP","kid":5}]})", "json: cannot decode number into jwk.kid"},
      {R"({"keys":{}})", "json: cannot decode object into jwks.keys"},
      {R"([])", "json: cannot decode array into jwks"},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    keys.serve(c.doc);
    auto fresh = NewVerifier(kIssuer, kAudience, keys.url(), clocks.options());
    auto got = fresh->Verify({}, token(workloadClaims()));
    ASSERT_FALSE(got) << c.doc;
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got.error().message.rfind("json: ", 0), 0u) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

// ---------------------------------------------------------------- key-set cache

TEST_F(WorkloadTest, FetchesOnceForAKnownKeyAndOncePerIntervalForAnUnknownOne) {
  ASSERT_TRUE(verify(token(workloadClaims())));
  ASSERT_TRUE(verify(token(workloadClaims())));
  EXPECT_EQ(keys.fetches(), 1u);

  // The set was fetched just now: an unknown key id is refused without asking again.
  for (const auto step : {0ms, 0ms, std::chrono::milliseconds(kUnknownKeyRefetchInterval), 0ms}) {
    clocks.mono += step;
    auto got = verify(token(workloadClaims(), edHeader("rotated")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unknown signing key \"rotated\"");
  }
  EXPECT_EQ(keys.fetches(), 2u);

  const auto requests = keys.requests();
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/keys");
  EXPECT_EQ(requests.front().headers.count("authorization"), 0u);
}

TEST_F(WorkloadTest, RefetchesASetOnceItIsSixHoursOld) {
  ASSERT_TRUE(verify(token(workloadClaims())));
  clocks.mono += 6h - 1s;
  clocks.wall += 6h - 1s;
  auto claims = workloadClaims();
  claims["exp"] = kNow + 7 * 3600;
  ASSERT_TRUE(verify(token(claims)));
  EXPECT_EQ(keys.fetches(), 1u);

  clocks.mono += 2s;
  ASSERT_TRUE(verify(token(claims)));
  EXPECT_EQ(keys.fetches(), 2u);
  ASSERT_TRUE(verify(token(claims)));
  EXPECT_EQ(keys.fetches(), 2u);  // the refetch restarted the age
}

TEST_F(WorkloadTest, FailsTheTokenWhenARefetchFailsEvenWithTheKeyStillCached) {
  ASSERT_TRUE(verify(token(workloadClaims())));
  keys.serve(std::string(10000, 'e'), 503);
  clocks.mono += 6h + 1s;
  auto got = verify(token(workloadClaims()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "JWKS returned 503: " + std::string(4096, 'e'));
  EXPECT_EQ(keys.fetches(), 2u);
  // Nothing was remembered of the failure: the next token tries again.
  keys.serve(test::keySet({edKey().jwk("k1")}));
  EXPECT_TRUE(verify(token(workloadClaims())));
  EXPECT_EQ(keys.fetches(), 3u);
}

TEST_F(WorkloadTest, AFailedFetchKeepsTheSetAndAnEmptyDocumentEmptiesIt) {
  ASSERT_TRUE(verify(token(workloadClaims())));

  for (const auto& [doc, status] :
       std::vector<std::pair<std::string, int>>{{"gone", 404}, {"{\"keys\":", 200}}) {
    keys.serve(doc, status);
    clocks.mono += kUnknownKeyRefetchInterval;
    ASSERT_FALSE(verify(token(workloadClaims(), edHeader("k2"))));
    EXPECT_TRUE(verify(token(workloadClaims()))) << "k1 should still be cached after " << doc;
  }
  EXPECT_EQ(keys.fetches(), 3u);

  keys.serve(R"({"keys":[]})");
  clocks.mono += kUnknownKeyRefetchInterval;
  ASSERT_FALSE(verify(token(workloadClaims(), edHeader("k2"))));
  auto got = verify(token(workloadClaims()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unknown signing key \"k1\"");
  EXPECT_EQ(keys.fetches(), 4u);  // k1 is refused from the set fetched just before
}

TEST_F(WorkloadTest, ShowsTheStatusAndTheHeadOfTheBodyOfARefusedFetch) {
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {503, std::string(10000, 'x'), "JWKS returned 503: " + std::string(4096, 'x')},
      {404, "not here\n", "JWKS returned 404: not here\n"},
      {500, "", "JWKS returned 500: "},
      {201, R"({"keys":[]})", R"(JWKS returned 201: {"keys":[]})"},
  };
  for (const auto& c : cases) {
    keys.serve(c.body, c.status);
    auto got = verify(token(workloadClaims()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(WorkloadTest, ConcurrentVerificationsOfAColdCacheFetchOnce) {
  keys.delayBy(200ms);
  const std::string t = token(workloadClaims());
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (verify(t)) ++accepted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(keys.fetches(), 1u);
}

TEST(KeySetTransport, ReportsUnusableURLsAndUnreachableServers) {
  Clocks clocks;
  const struct {
    std::string url, wantPrefix;
  } cases[] = {
      {"://no-scheme", "parse \"://no-scheme\": "},
      {"ftp://127.0.0.1/keys", "Get \"ftp://127.0.0.1/keys\": "},
  };
  for (const auto& c : cases) {
    auto v = NewVerifier(kIssuer, kAudience, c.url, clocks.options());
    auto got = v->Verify({}, test::mint(edKey(), text(edHeader()), text(workloadClaims())));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind(c.wantPrefix, 0), 0u) << got.error().message;
  }
}

TEST(KeySetTransport, StopsWaitingWhenTheCallerCancels) {
  Clocks clocks;
  KeySetServer keys;
  keys.serve(test::keySet({edKey().jwk("k1")}));
  keys.delayBy(30s);
  auto v = NewVerifier(kIssuer, kAudience, keys.url(), clocks.options());
  std::stop_source stop;
  std::thread canceller([&] {
    while (keys.fetches() == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto got =
      v->Verify(stop.get_token(), test::mint(edKey(), text(edHeader()), text(workloadClaims())));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
  EXPECT_EQ(got.error().message, "Get \"" + keys.url() + "\": context canceled");

  // Already cancelled: no request is made at all.
  auto again =
      v->Verify(stop.get_token(), test::mint(edKey(), text(edHeader()), text(workloadClaims())));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Canceled));
  EXPECT_EQ(keys.fetches(), 1u);
}

TEST(KeySetTransport, GivesUpAtTheExchangeLimit) {
  Clocks clocks;
  KeySetServer keys;
  keys.serve(test::keySet({edKey().jwk("k1")}));
  keys.delayBy(30s);
  auto v = NewVerifier(kIssuer, kAudience, keys.url(),
                       clocks.options(httpKeySetFetch(300ms, kKeySetMaxBytes)));
  auto got = v->Verify({}, test::mint(edKey(), text(edHeader()), text(workloadClaims())));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Get \"" + keys.url() +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(KeySetTransport, FollowsRedirects) {
  Clocks clocks;
  KeySetServer keys;
  keys.serve(test::keySet({edKey().jwk("k1")}));
  FakeHttpServer redirect([&](const FakeRequest&) {
    return FakeReply{302, "moved", {{"Location", keys.url()}}, {}};
  });
  auto v = NewVerifier(kIssuer, kAudience, redirect.url("/old"), clocks.options());
  auto got = v->Verify({}, test::mint(edKey(), text(edHeader()), text(workloadClaims())));
  EXPECT_TRUE(got) << got.error().message;
}

// A key set is fetched over http or https only, redirects included, and a chain of
// redirects ends after 10: none of these fetches returns an answer to build keys from.
TEST(KeySetTransport, RedirectsElsewhereThanHTTPOrTooOftenFailTheFetch) {
  KeySetServer keys;
  keys.serve(test::keySet({edKey().jwk("k1")}));
  std::string location;
  FakeHttpServer redirect([&](const FakeRequest&) {
    return FakeReply{302, "moved", {{"Location", location}}, {}};
  });
  const std::string hostPort = redirect.url("").substr(std::string("http://").size());
  const struct {
    std::string location;
    std::string cause;     // the fetch's failure after "Get \"<url>\": "
    std::size_t requests;  // that reached the redirecting server
  } cases[] = {
      {"file:///etc/hostname", "Protocol \"file\" not supported or disabled in libcurl", 1},
      {"ftp://" + hostPort + "/keys", "Protocol \"ftp\" not supported or disabled in libcurl", 1},
      {"gopher://" + hostPort + "/keys", "Protocol \"gopher\" not supported or disabled in libcurl",
       1},
      {"dict://" + hostPort + "/keys", "Protocol \"dict\" not supported or disabled in libcurl", 1},
      {"/again", "Maximum (10) redirects followed", 11},
  };
  for (const auto& c : cases) {
    location = c.location;
    const auto before = redirect.requestCount();
    const auto fetchesBefore = keys.fetches();
    const std::string url = redirect.url("/keys");
    auto got = httpKeySetFetch(5s, kKeySetMaxBytes)({}, url);
    ASSERT_FALSE(got) << c.location << ": status " << got->status;
    EXPECT_EQ(got.error().message, "Get \"" + url + "\": " + c.cause) << c.location;
    EXPECT_EQ(redirect.requestCount() - before, c.requests) << c.location;
    EXPECT_EQ(keys.fetches(), fetchesBefore) << c.location;
  }
  // Over http the same redirect is followed: the failures above are the scheme's.
  location = keys.url();
  auto followed = httpKeySetFetch(5s, kKeySetMaxBytes)({}, redirect.url("/keys"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_NE(followed->body.find("\"k1\""), std::string::npos) << followed->body;
}

// A key-set URL may carry a password in its user information: no message shows it.
TEST(KeySetTransport, MessagesNeverShowAPasswordOfTheURL) {
  const std::string cases[] = {
      "http://reader:s3cret@127.0.0.1:1/keys",  // nothing listens on port 1
      "http://reader:s3cret@[::1/keys",         // not a URL at all
  };
  for (const auto& url : cases) {
    auto got = httpKeySetFetch(5s, kKeySetMaxBytes)({}, url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message.find("s3cret"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("reader:***@"), std::string::npos) << got.error().message;
  }
  std::stop_source stopped;
  stopped.request_stop();
  auto canceled = httpKeySetFetch(5s, kKeySetMaxBytes)(stopped.get_token(), cases[0]);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message.find("s3cret"), std::string::npos) << canceled.error().message;
}

// 8192 bytes of key set, {"keys":[]} and spaces, and the same compressed with gzip.
std::string paddedKeySet() {
  return R"({"keys":[]})" + std::string(8192 - 11, ' ');
}
constexpr char kGzippedPaddedKeySet[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\xb1\x09\x00\x20\x0c\x00\xb0\x57"
    "\xa4\x67\xf8\x4a\x71\x74\x72\x74\x92\xe2\xef\xde\x21\x24\xa9\x58\xf3\xec\xe8\x39"
    "\x6e\x03\x00\x00\x00\x00\x00\x00\x00\xfe\xf4\x00\xbc\x2d\xfc\x66\x00\x20\x00\x00";

TEST(KeySetTransport, RefusesAnAnswerWhoseDecodedBodyPassesTheLimit) {
  KeySetServer keys;
  const std::string plain = paddedKeySet();
  const std::string gzipped(kGzippedPaddedKeySet, sizeof kGzippedPaddedKeySet - 1);
  const struct {
    const char* name;
    std::string body;
    const char* encoding;
    int status;
    std::size_t maxBytes;
    bool refused;
  } cases[] = {
      {"plain, at the limit", plain, "", 200, 8192, false},
      {"plain, a byte over", plain, "", 200, 8191, true},
      {"gzip inflating to the limit", gzipped, "gzip", 200, 8192, false},
      {"gzip inflating far past the limit", gzipped, "gzip", 200, 1024, true},
      {"a refusal, shown in part as before", plain, "", 503, 1024, false},
  };
  for (const auto& c : cases) {
    keys.serve(c.body, c.status, c.encoding);
    auto got = httpKeySetFetch(5s, c.maxBytes)({}, keys.url());
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "Get \"" + keys.url() + "\": key set answer exceeds " +
                                         std::to_string(c.maxBytes) + " bytes")
          << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->status, c.status) << c.name;
      EXPECT_EQ(got->body, c.status == 200 ? plain : plain.substr(0, kStatusBodyLimit)) << c.name;
    }
  }
}

// ---------------------------------------------------------------- service tokens

constexpr const char* kRealm = "https://sso.example/realms/ops";

bj::object serviceClaims() {
  return {{"iss", kRealm},
          {"aud", bj::array{"account", "orvel-api"}},
          {"sub", "service-account-reporter"},
          {"azp", "reporter"},
          {"exp", kNow + 300},
          {"resource_access",
           {{"orvel-api", {{"roles", bj::array{"reports:read", "measurements:read"}}}},
            {"account", {{"roles", bj::array{"manage-account"}}}}}}};
}

bj::object rsHeader(const char* kid = "r1") {
  return {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.serve(test::keySet({rsaKey().jwk("r1")}));
    v = NewServiceVerifier(kRealm, "orvel-api", "", keys.url(), clocks.options());
  }

  Result<ServiceClaims> verify(const std::string& token) { return v->Verify({}, token); }
  std::string token(const bj::object& claims, const bj::object& header = rsHeader(),
                    const TestKey& key = rsaKey()) {
    return test::mint(key, text(header), text(claims));
  }

  Clocks clocks;
  KeySetServer keys;
  std::shared_ptr<ServiceVerifier> v;
};

TEST_F(ServiceTest, ReturnsTheRolesOfTheRoleClientInTokenOrder) {
  auto got = verify(token(serviceClaims()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Subject, "service-account-reporter");
  EXPECT_EQ(got->AuthorizedParty, "reporter");
  EXPECT_EQ(got->Roles, (std::vector<std::string>{"reports:read", "measurements:read"}));

  auto claims = serviceClaims();
  claims["resource_access"] = bj::object{{"ORVEL-API", {{"roles", bj::array{"all"}}}}};
  auto other = verify(token(claims));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->Roles.empty());  // client ids are matched exactly
  EXPECT_FALSE(other->HasRole("reports:read"));

  claims.erase("resource_access");
  auto none = verify(token(claims));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Roles.empty());
}

TEST_F(ServiceTest, RefusesMalformedTokensWithTheirMessages) {
  const std::string good = token(serviceClaims());
  const std::string signingInput = good.substr(0, good.rfind('.'));
  auto withClaim = [&](const char* name, bj::value value) {
    auto c = serviceClaims();
    c[name] = std::move(value);
    return token(c);
  };
  auto without = [&](const char* name) {
    auto c = serviceClaims();
    c.erase(name);
    return token(c);
  };
  const std::vector<Refusal> cases = {
      {"five parts", [&] { return good + ".a.b"; }, "token is not a JWT"},
      {"RS384",
       [&] {
         return token(serviceClaims(), {{"alg", "RS384"}, {"kid", "r1"}});
       },
       "token is not a Keycloak RS256 access token"},
      {"kid missing",
       [&] {
         return token(serviceClaims(), {{"alg", "RS256"}});
       },
       "token is not a Keycloak RS256 access token"},
      {"unknown key id", [&] { return token(serviceClaims(), rsHeader("r9")); },
       "unknown service signing key \"r9\""},
      {"unknown key id and a bad signature encoding",
       [&] {
         const std::string t = token(serviceClaims(), rsHeader("r9"));
         return t.substr(0, t.rfind('.')) + ".a+b";
       },
       "unknown service signing key \"r9\""},
      {"signature with padding", [&] { return good + "=="; }, "invalid JWT signature encoding"},
      {"signature outside the alphabet", [&] { return signingInput + ".ab/c"; },
       "invalid JWT signature encoding"},
      {"signed by another key", [&] { return token(serviceClaims(), rsHeader(), otherRsaKey()); },
       "invalid JWT signature"},
      {"signature one byte short",
       [&] { return signingInput + "." + test::base64url(rsaKey().sign(signingInput).substr(1)); },
       "invalid JWT signature"},
      {"wrong issuer", [&] { return withClaim("iss", "https://sso.example/realms/dev"); },
       "unexpected issuer \"https://sso.example/realms/dev\""},
      {"audience elsewhere", [&] { return withClaim("aud", bj::array{"account"}); },
       "unexpected audience"},
      {"roles of the wrong type",
       [&] {
         return withClaim("resource_access", bj::object{{"orvel-api", {{"roles", "all"}}}});
       },
       "json: cannot decode string into access.roles"},
      {"azp missing", [&] { return without("azp"); }, "service token is missing sub or azp"},
      {"sub empty", [&] { return withClaim("sub", ""); }, "service token is missing sub or azp"},
      {"azp missing and expired",
       [&] {
         auto c = serviceClaims();
         c.erase("azp");
         c["exp"] = kNow - 31;
         return token(c);
       },
       "token expired"},
      {"not yet active", [&] { return withClaim("nbf", kNow + 31); }, "token not active"},
  };
  for (const auto& c : cases) {
    auto got = verify(c.token());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST_F(ServiceTest, FetchesNothingForTokensOfAnotherAlgorithm) {
  verify(token(serviceClaims(), {{"alg", "RS384"}, {"kid", "r1"}}));
  verify(test::mint(edKey(), text(edHeader("r1")), text(serviceClaims())));
  EXPECT_EQ(keys.fetches(), 0u);
}

TEST_F(ServiceTest, KeepsOnlyUsableRsaEntriesOfTheKeySet) {
  static const TestKey e3 = TestKey::rsa(1024, 3);
  const std::string n = rsaKey().n();
  const std::string e = rsaKey().e();
  auto entry = [](const std::string& fields) { return "{" + fields + "}"; };
  const std::string nE = R"("n":")" + n + R"(","e":")" + e + R"(")";
  const struct {
    const char* name;
    std::string entry;
    const TestKey* signer;
    bool usable;
  } cases[] = {
      {"complete", entry(R"("kty":"RSA","kid":"k","alg":"RS256","use":"sig",)" + nE), &rsaKey(),
       true},
      {"marked for encryption", entry(R"("kty":"RSA","kid":"k","alg":"RS256","use":"enc",)" + nE),
       &rsaKey(), true},
      {"exponent 3",
       entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + e3.n() + R"(","e":"Aw")"), &e3, true},
      {"exponent with leading zero bytes",
       entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + n + R"(","e":"AAAAAQAB")"), &rsaKey(),
       true},
      {"exponent 2", entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + n + R"(","e":"Ag")"),
       &rsaKey(), false},
      {"exponent of nine significant bytes",
       entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + n + R"(","e":"AQAAAAAAAQAB")"),
       &rsaKey(), false},
      {"exponent with the top bit of eight bytes",
       entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + n + R"(","e":"gAAAAAABAAE")"),
       &rsaKey(), false},
      {"empty modulus", entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":"","e":")" + e + R"(")"),
       &rsaKey(), false},
      {"modulus with padding",
       entry(R"("kty":"RSA","kid":"k","alg":"RS256","n":")" + n + R"(=","e":")" + e + R"(")"),
       &rsaKey(), false},
      {"alg missing", entry(R"("kty":"RSA","kid":"k",)" + nE), &rsaKey(), false},
      {"kid missing", entry(R"("kty":"RSA","alg":"RS256",)" + nE), &rsaKey(), false},
      {"wrong key type", entry(R"("kty":"EC","kid":"k","alg":"RS256",)" + nE), &rsaKey(), false},
  };
  for (const auto& c : cases) {
    keys.serve(test::keySet({c.entry}));
    auto fresh = NewServiceVerifier(kRealm, "orvel-api", "", keys.url(), clocks.options());
    auto got = fresh->Verify({}, token(serviceClaims(), rsHeader("k"), *c.signer));
    if (c.usable) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "unknown service signing key \"k\"") << c.name;
    }
  }
}

TEST_F(ServiceTest, ShowsItsOwnStatusMessageAndCachesLikeTheWorkloadVerifier) {
  keys.serve("down", 502);
  auto got = verify(token(serviceClaims()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "service JWKS returned 502: down");

  keys.serve(test::keySet({rsaKey().jwk("r1")}));
  ASSERT_TRUE(verify(token(serviceClaims())));
  ASSERT_TRUE(verify(token(serviceClaims())));
  EXPECT_EQ(keys.fetches(), 2u);
  clocks.mono += 6h + 1s;
  ASSERT_TRUE(verify(token(serviceClaims())));
  EXPECT_EQ(keys.fetches(), 3u);
}

TEST(ServiceRoles, AllGrantsEveryRoleAndOtherwiseNamesMustMatchExactly) {
  const struct {
    std::vector<std::string> roles;
    const char* asked;
    bool want;
  } cases[] = {
      {{"reports:read"}, "reports:read", true},
      {{"Reports:read"}, "reports:read", false},
      {{"reports:read"}, "reports:write", false},
      {{"measurements:read", "all"}, "anything:at-all", true},
      {{"ALL"}, "reports:read", false},
      {{}, "reports:read", false},
  };
  for (const auto& c : cases) {
    ServiceClaims claims{"sub", "azp", c.roles};
    EXPECT_EQ(claims.HasRole(c.asked), c.want) << c.asked;
  }
}

// ---------------------------------------------------------------- key-set cache, both verifiers

// Either verifier over an in-memory key set. Key ids "k1" and "k2" name the verifier's
// two test keys; tokens with any other key id carry a signature nobody checks, since
// the key lookup refuses them first.
struct CacheSubject {
  const char* name;
  const char* statusPrefix;  // of a refused fetch
  const char* unknownKey;    // followed by the quoted key id
  std::function<std::string(bool withK2)> document;
  std::function<std::string(const std::string& kid)> token;
  std::function<std::function<Status(std::stop_token, const std::string& token)>(VerifierOptions)>
      verifier;
};

std::vector<CacheSubject> cacheSubjects() {
  return {
      {"workload", "JWKS returned ", "unknown signing key ",
       [](bool withK2) {
         return withK2 ? test::keySet({edKey().jwk("k1"), otherEdKey().jwk("k2")})
                       : test::keySet({edKey().jwk("k1")});
       },
       [](const std::string& kid) {
         const bj::object header = edHeader(kid.c_str());
         if (kid == "k1" || kid == "k2") {
           return test::mint(kid == "k1" ? edKey() : otherEdKey(), text(header),
                             text(workloadClaims()));
         }
         return test::joinSegments(test::base64url(text(header)),
                                   test::base64url(text(workloadClaims())), "c2ln");
       },
       [](VerifierOptions o) {
         auto v = NewVerifier(kIssuer, kAudience, MemoryKeySet::kURL, std::move(o));
         return [v](std::stop_token stop, const std::string& token) -> Status {
           auto got = v->Verify(std::move(stop), token);
           if (!got) return std::unexpected(got.error());
           return {};
         };
       }},
      {"service", "service JWKS returned ", "unknown service signing key ",
       [](bool withK2) {
         return withK2 ? test::keySet({rsaKey().jwk("k1"), otherRsaKey().jwk("k2")})
                       : test::keySet({rsaKey().jwk("k1")});
       },
       [](const std::string& kid) {
         const bj::object header = rsHeader(kid.c_str());
         if (kid == "k1" || kid == "k2") {
           return test::mint(kid == "k1" ? rsaKey() : otherRsaKey(), text(header),
                             text(serviceClaims()));
         }
         return test::joinSegments(test::base64url(text(header)),
                                   test::base64url(text(serviceClaims())), "c2ln");
       },
       [](VerifierOptions o) {
         auto v = NewServiceVerifier(kRealm, "orvel-api", "", MemoryKeySet::kURL, std::move(o));
         return [v](std::stop_token stop, const std::string& token) -> Status {
           auto got = v->Verify(std::move(stop), token);
           if (!got) return std::unexpected(got.error());
           return {};
         };
       }},
  };
}

std::string canceledText() {
  return "Get \"" + std::string(MemoryKeySet::kURL) + "\": context canceled";
}

TEST(KeySetCache, MadeUpKeyIdsRefetchAtMostOncePerIntervalAndARotatedKeyIsFound) {
  for (const auto& s : cacheSubjects()) {
    SCOPED_TRACE(s.name);
    Clocks clocks;
    MemoryKeySet keys;
    keys.serve(s.document(false));
    const auto verify = s.verifier(clocks.options(keys.fetch()));
    const std::string k1 = s.token("k1");
    ASSERT_EQ(why(verify({}, k1)), "");
    ASSERT_EQ(keys.fetches(), 1);

    // 8 callers with 25 made-up key ids each; returns how many were not refused as unknown.
    const auto flood = [&](int round) {
      std::atomic<int> wrong{0};
      std::vector<std::thread> callers;
      for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < 25; ++i) {
            const std::string kid = "made-up-" + std::to_string(round * 1000 + t * 100 + i);
            if (why(verify({}, s.token(kid))) != s.unknownKey + ("\"" + kid + "\"")) ++wrong;
          }
        });
      }
      for (auto& c : callers) c.join();
      return wrong.load();
    };
    EXPECT_EQ(flood(1), 0);
    EXPECT_EQ(keys.fetches(), 1);  // the first fetch began within the interval
    clocks.mono += kUnknownKeyRefetchInterval;
    EXPECT_EQ(flood(2), 0);
    EXPECT_EQ(keys.fetches(), 2);
    EXPECT_EQ(flood(3), 0);
    EXPECT_EQ(keys.fetches(), 2);

    // A key published after the last fetch: refused until the interval has passed, then
    // its first token fetches the set that holds it.
    keys.serve(s.document(true));
    const std::string k2 = s.token("k2");
    clocks.mono += kUnknownKeyRefetchInterval - 1ms;
    EXPECT_EQ(why(verify({}, k2)), s.unknownKey + std::string("\"k2\""));
    EXPECT_EQ(keys.fetches(), 2);
    clocks.mono += 1ms;
    EXPECT_EQ(why(verify({}, k2)), "");
    EXPECT_EQ(why(verify({}, k1)), "");
    EXPECT_EQ(keys.fetches(), 3);
  }
}

TEST(KeySetCache, WhileARefetchHangsOnlyTheCallerThatStartedItWaits) {
  for (const auto& s : cacheSubjects()) {
    SCOPED_TRACE(s.name);
    Clocks clocks;
    MemoryKeySet keys;
    keys.serve(s.document(false));
    const auto verify = s.verifier(clocks.options(keys.fetch()));
    const std::string k1 = s.token("k1");
    const std::string k2 = s.token("k2");
    ASSERT_EQ(why(verify({}, k1)), "");
    clocks.mono += kUnknownKeyRefetchInterval;

    std::future<Status> refetch, known, again;
    const ReleaseOnExit release{keys};
    keys.hold();
    refetch = std::async(std::launch::async, [&] { return verify({}, k2); });
    ASSERT_TRUE(keys.awaitFetches(2));

    // The held fetch is only let go at the end: an answer now did not wait for it.
    known = std::async(std::launch::async, [&] { return verify({}, k1); });
    ASSERT_EQ(known.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(why(known.get()), "");

    // Nor does another unknown key id wait, not even the one being looked for: the
    // refetch has begun within the interval.
    again = std::async(std::launch::async, [&] { return verify({}, k2); });
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(why(again.get()), s.unknownKey + std::string("\"k2\""));

    // The fetch that brings the key admits the token that asked for it.
    keys.serve(s.document(true));
    keys.release();
    EXPECT_EQ(why(refetch.get()), "");
    EXPECT_EQ(why(verify({}, k2)), "");
    EXPECT_EQ(keys.fetches(), 2);
  }
}

TEST(KeySetCache, LookupsOfAStaleSetShareOneFetchUntilTheLastCallerLeaves) {
  for (const auto& s : cacheSubjects()) {
    SCOPED_TRACE(s.name);
    Clocks clocks;
    MemoryKeySet keys;
    keys.serve(s.document(false));
    const auto verify = s.verifier(clocks.options(keys.fetch()));
    const std::string k1 = s.token("k1");
    ASSERT_EQ(why(verify({}, k1)), "");

    // The one that starts the fetch goes away; the others still get its answer.
    clocks.mono += kKeySetMaxAge;
    std::stop_source starterLeaves;
    std::future<Status> starter;
    std::vector<std::future<Status>> others;
    {
      const ReleaseOnExit release{keys};
      keys.hold();
      starter =
          std::async(std::launch::async, [&] { return verify(starterLeaves.get_token(), k1); });
      ASSERT_TRUE(keys.awaitFetches(2));
      const int reads = clocks.monoReads.load();
      for (int i = 0; i < 8; ++i) {
        others.push_back(std::async(std::launch::async, [&] { return verify({}, k1); }));
      }
      ASSERT_TRUE(clocks.awaitMonoReads(reads + 8));  // all eight wait for the fetch
      starterLeaves.request_stop();
      std::this_thread::sleep_for(50ms);
      for (auto& o : others) {
        EXPECT_EQ(o.wait_for(0s), std::future_status::timeout) << "answered from a stale set";
      }
    }
    for (auto& o : others) EXPECT_EQ(why(o.get()), "");
    starter.get();  // whatever it says, nobody hears it
    EXPECT_EQ(keys.fetches(), 2);

    // When every caller has gone, the fetch is given up and the next lookup fetches again.
    clocks.mono += kKeySetMaxAge;
    std::stop_source firstLeaves, secondLeaves;
    std::future<Status> first, second;
    {
      const ReleaseOnExit release{keys};
      keys.hold();
      first = std::async(std::launch::async, [&] { return verify(firstLeaves.get_token(), k1); });
      ASSERT_TRUE(keys.awaitFetches(3));
      second = std::async(std::launch::async, [&] { return verify(secondLeaves.get_token(), k1); });
      EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
      firstLeaves.request_stop();
      secondLeaves.request_stop();
      // Both answer while the fetch is still held: the held fetch saw its stop signal.
      ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
      ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    }
    for (auto* f : {&first, &second}) {
      const Status st = f->get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(ErrorKind::Canceled));
      EXPECT_EQ(st.error().message, canceledText());
    }
    EXPECT_EQ(why(verify({}, k1)), "");
    EXPECT_EQ(keys.fetches(), 4);
  }
}

TEST(KeySetCache, AFailedRefetchForAnUnknownKeyIdIsNotRepeatedWithinTheInterval) {
  for (const auto& s : cacheSubjects()) {
    SCOPED_TRACE(s.name);
    Clocks clocks;
    MemoryKeySet keys;
    keys.serve(s.document(false));
    const auto verify = s.verifier(clocks.options(keys.fetch()));
    const std::string k1 = s.token("k1");
    const std::string k2 = s.token("k2");
    ASSERT_EQ(why(verify({}, k1)), "");

    clocks.mono += kUnknownKeyRefetchInterval;
    keys.serve("down", 503);
    EXPECT_EQ(why(verify({}, k2)), s.statusPrefix + std::string("503: down"));
    EXPECT_EQ(why(verify({}, k2)), s.unknownKey + std::string("\"k2\""));
    EXPECT_EQ(why(verify({}, s.token("made-up"))), s.unknownKey + std::string("\"made-up\""));
    EXPECT_EQ(why(verify({}, k1)), "");  // the set survived the failure
    EXPECT_EQ(keys.fetches(), 2);

    clocks.mono += kUnknownKeyRefetchInterval;
    keys.serve(s.document(true));
    EXPECT_EQ(why(verify({}, k2)), "");
    EXPECT_EQ(keys.fetches(), 3);
  }
}

// ---------------------------------------------------------------- settings

TEST(FederationSettings, BuildsTheVerifiersTheEnvironmentAsksFor) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Env env;
    bool workload;
    bool service;
    const char* audience;  // of the service verifier
    const char* roleClient;
    const char* jwksURL;
  } cases[] = {
      {"nothing set", {}, false, false, "", "", ""},
      {"workload without audience",
       {{"ORVEL_WORKLOAD_ISSUER", "https://jobs/"},
        {"ORVEL_WORKLOAD_JWKS_URL", "https://jobs/k"},
        {"ORVEL_AUDIENCE", ""}},
       false,
       false,
       "",
       "",
       ""},
      {"workload complete",
       {{"ORVEL_WORKLOAD_ISSUER", "https://jobs/"},
        {"ORVEL_WORKLOAD_JWKS_URL", "https://jobs/k"},
        {"ORVEL_AUDIENCE", "orvel"}},
       true,
       false,
       "",
       "",
       ""},
      {"only the OIDC issuer",
       {{"ORVEL_OIDC_ISSUER", "https://sso/realms/ops//"}},
       false,
       true,
       "orvel-api",
       "orvel-api",
       "https://sso/realms/ops/protocol/openid-connect/certs"},
      {"OIDC audience without role client",
       {{"ORVEL_OIDC_ISSUER", "https://sso/realms/ops"}, {"ORVEL_OIDC_AUDIENCE", "reports"}},
       false,
       true,
       "reports",
       "reports",
       "https://sso/realms/ops/protocol/openid-connect/certs"},
      {"OIDC fully set",
       {{"ORVEL_OIDC_ISSUER", "https://sso/realms/ops"},
        {"ORVEL_OIDC_AUDIENCE", "reports"},
        {"ORVEL_OIDC_ROLE_CLIENT", "orvel"},
        {"ORVEL_OIDC_JWKS_URL", "https://keys/x"}},
       false,
       true,
       "reports",
       "orvel",
       "https://keys/x"},
      {"OIDC audience without issuer",
       {{"ORVEL_OIDC_AUDIENCE", "reports"}},
       false,
       false,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto fed = federationFromEnvironment([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_FALSE(fed.error) << c.name << ": " << fed.error->message;
    EXPECT_EQ(fed.workload != nullptr, c.workload) << c.name;
    EXPECT_EQ(fed.service != nullptr, c.service) << c.name;
    if (fed.workload) {
      EXPECT_EQ(fed.workload->issuer(), "https://jobs");
      EXPECT_EQ(fed.workload->audience(), "orvel");
      EXPECT_EQ(fed.workload->jwksURL(), "https://jobs/k");
    }
    if (fed.service) {
      EXPECT_EQ(fed.service->issuer(), "https://sso/realms/ops") << c.name;
      EXPECT_EQ(fed.service->audience(), c.audience) << c.name;
      EXPECT_EQ(fed.service->roleClient(), c.roleClient) << c.name;
      EXPECT_EQ(fed.service->jwksURL(), c.jwksURL) << c.name;
    }
  }
}

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(FederationSettings, RefusesKeySetLimitsThatAreNotWholeNumbersInRange) {
  const std::string bytesRange = " (want a whole number from 1024 to 67108864)";
  const std::string msRange = " (want a whole number from 1000 to 3600000)";
  const struct {
    const char* name;
    const char* value;
    std::string want;
  } cases[] = {
      {"ORVEL_KEYSET_MAX_BYTES", "1MiB",
       "ORVEL_KEYSET_MAX_BYTES: invalid value \"1MiB\"" + bytesRange},
      {"ORVEL_KEYSET_MAX_BYTES", "1023",
       "ORVEL_KEYSET_MAX_BYTES: invalid value \"1023\"" + bytesRange},
      {"ORVEL_KEYSET_MAX_BYTES", "67108865",
       "ORVEL_KEYSET_MAX_BYTES: invalid value \"67108865\"" + bytesRange},
      {"ORVEL_KEYSET_REFETCH_INTERVAL_MS", "0",
       "ORVEL_KEYSET_REFETCH_INTERVAL_MS: invalid value \"0\"" + msRange},
      {"ORVEL_KEYSET_REFETCH_INTERVAL_MS", "10s",
       "ORVEL_KEYSET_REFETCH_INTERVAL_MS: invalid value \"10s\"" + msRange},
      {"ORVEL_KEYSET_REFETCH_INTERVAL_MS", "3600001",
       "ORVEL_KEYSET_REFETCH_INTERVAL_MS: invalid value \"3600001\"" + msRange},
  };
  for (const auto& c : cases) {
    Env env{{"ORVEL_WORKLOAD_ISSUER", "https://jobs/"},
            {"ORVEL_WORKLOAD_JWKS_URL", "https://jobs/k"},
            {"ORVEL_AUDIENCE", "orvel"},
            {"ORVEL_OIDC_ISSUER", "https://sso/realms/ops"},
            {c.name, c.value}};
    auto fed = federationFromEnvironment(lookupIn(env));
    ASSERT_TRUE(fed.error) << c.name << "=" << c.value;
    EXPECT_EQ(fed.error->message, c.want);
    // Refused outright rather than run with a limit nobody asked for.
    EXPECT_EQ(fed.workload, nullptr);
    EXPECT_EQ(fed.service, nullptr);
  }
}

TEST(FederationSettings, AppliesTheKeySetLimitsToBothVerifiers) {
  Clocks clocks;
  KeySetServer workloadKeys, serviceKeys;
  const std::string tooLarge = R"({"keys":[]})" + std::string(2000, ' ');
  workloadKeys.serve(tooLarge);
  serviceKeys.serve(tooLarge);
  const Env env{{"ORVEL_WORKLOAD_ISSUER", kIssuer},
                {"ORVEL_AUDIENCE", kAudience},
                {"ORVEL_WORKLOAD_JWKS_URL", workloadKeys.url()},
                {"ORVEL_OIDC_ISSUER", kRealm},
                {"ORVEL_OIDC_JWKS_URL", serviceKeys.url()},
                {"ORVEL_KEYSET_MAX_BYTES", "1024"},
                {"ORVEL_KEYSET_REFETCH_INTERVAL_MS", "2000"}};
  auto fed = federationFromEnvironment(lookupIn(env), clocks.options());
  ASSERT_FALSE(fed.error) << fed.error->message;
  ASSERT_TRUE(fed.workload && fed.service);

  const std::string workloadToken = test::mint(edKey(), text(edHeader()), text(workloadClaims()));
  auto w = fed.workload->Verify({}, workloadToken);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message,
            "Get \"" + workloadKeys.url() + "\": key set answer exceeds 1024 bytes");
  auto s = fed.service->Verify({}, test::mint(rsaKey(), text(rsHeader()), text(serviceClaims())));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "Get \"" + serviceKeys.url() + "\": key set answer exceeds 1024 bytes");

  workloadKeys.serve(test::keySet({edKey().jwk("k1")}));
  ASSERT_TRUE(fed.workload->Verify({}, workloadToken));
  const std::string madeUp = test::mint(edKey(), text(edHeader("made-up")), text(workloadClaims()));
  for (const auto step : {0ms, 1999ms, 1ms}) {
    clocks.mono += step;
    auto got = fed.workload->Verify({}, madeUp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unknown signing key \"made-up\"");
  }
  EXPECT_EQ(workloadKeys.fetches(), 3u);  // the refused one, the first good one, at 2 s
}

}  // namespace
}  // namespace orvel::auth
