// The two token verifiers against a loopback key-set server, with clocks of our own.

#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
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

  VerifierOptions options(KeySetFetch fetch = {}) {
    return {[this] { return wall; }, [this] { return mono; }, std::move(fetch)};
  }
};

// A key-set endpoint whose document and status a test can change between requests.
class KeySetServer {
 public:
  KeySetServer() : server_([this](const FakeRequest&) { return reply(); }) {}

  void serve(std::string document, int status = 200) {
    std::lock_guard lock(mu_);
    document_ = std::move(document);
    status_ = status;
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
    return FakeReply{status_, document_, {{"Content-Type", "application/json"}}, delay_};
  }
  std::mutex mu_;
  std::string document_ = R"({"keys":[]})";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  FakeHttpServer server_;
};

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

TEST_F(WorkloadTest, FetchesOnceForAKnownKeyAndEveryTimeForAnUnknownOne) {
  ASSERT_TRUE(verify(token(workloadClaims())));
  ASSERT_TRUE(verify(token(workloadClaims())));
  EXPECT_EQ(keys.fetches(), 1u);

  for (int i = 0; i < 2; ++i) {
    auto got = verify(token(workloadClaims(), edHeader("rotated")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unknown signing key \"rotated\"");
  }
  EXPECT_EQ(keys.fetches(), 3u);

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
    ASSERT_FALSE(verify(token(workloadClaims(), edHeader("k2"))));
    EXPECT_TRUE(verify(token(workloadClaims()))) << "k1 should still be cached after " << doc;
  }
  EXPECT_EQ(keys.fetches(), 3u);

  keys.serve(R"({"keys":[]})");
  ASSERT_FALSE(verify(token(workloadClaims(), edHeader("k2"))));
  auto got = verify(token(workloadClaims()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unknown signing key \"k1\"");
  EXPECT_EQ(keys.fetches(), 5u);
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
                       clocks.options(httpKeySetFetch(std::chrono::milliseconds(300))));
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

}  // namespace
}  // namespace orvel::auth
