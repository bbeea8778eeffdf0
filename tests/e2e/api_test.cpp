// The API through the real binary: the guards with fake key-set servers and tokens minted
// here, the admin and read endpoints, and malformed bodies of every kind.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/token_minter.hpp"

namespace orvel::test {
namespace {

// The admin secret handed to the server through ORVEL_ADMIN_TOKEN. It is not a JWT, so on read
// routes, or on admin routes of a server that does not know it, it falls through to JWT parsing
// and gets "token is not a JWT".
constexpr const char* kAdmin = "admin-secret-token";
// Issuer written into every workload token and every trust binding. env() configures the server
// with this value plus a trailing slash, and workload tokens are still expected to be admitted.
constexpr const char* kWorkloadIssuer = "https://jobs.example.test";
// Service-token issuer, passed to ORVEL_OIDC_ISSUER exactly as written.
constexpr const char* kServiceIssuer = "https://sso.example.test/realms/ops";

// Wall-clock seconds used for exp claims, so a token's lifetime counts from the moment it is
// minted. An offset of -3600 gives a token that expired an hour ago.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Key-set servers and signing keys shared by every server of a test.
struct Federation {
  // The Ed25519 key signs EdDSA workload tokens and the RSA key signs RS256 service tokens. Each
  // key is published under one key id only: w1 or s1.
  TestKey workloadKey = TestKey::ed25519();
  TestKey serviceKey = TestKey::rsa(2048);
  // Answers every request, whatever its path, with a key set holding only the workload key as w1.
  // The handler captures this, so the Federation is used where it was built and is never copied.
  FakeHttpServer workloadKeys{[this](const FakeRequest&) {
    return FakeReply{200, keySet({workloadKey.jwk("w1")}), {{"Content-Type", "application/json"}}};
  }};
  // Same for the service key, published as s1.
  FakeHttpServer serviceKeys{[this](const FakeRequest&) {
    return FakeReply{200, keySet({serviceKey.jwk("s1")}), {{"Content-Type", "application/json"}}};
  }};

  // The payload is built by raw concatenation, so the arguments must not contain quotes. The aud,
  // owner, project and assembly_line_id claims match ORVEL_AUDIENCE and what trustFor writes.
  // Scope is one string, for example "orvel:reports:read".
  std::string workloadToken(const std::string& scope, std::int64_t expOffset = 600,
                            const std::string& station = "deploy",
                            const std::string& kid = "w1") const {
    const std::string payload = R"({"iss":")" + std::string(kWorkloadIssuer) +
                                R"(","aud":"orvel","sub":"job-1","exp":)" +
                                std::to_string(nowSeconds() + expOffset) +
                                R"(,"owner":"acme-co","project":"site","assembly_line_id":"main",)"
                                R"("station_id":")" +
                                station + R"(","scope":")" + scope + R"("})";
    // A kid other than w1 names no key in the served set, which forces a key-set fetch that cannot
    // find it.
    return mint(workloadKey, R"({"alg":"EdDSA","kid":")" + kid + R"("})", payload);
  }

  // rolesJSON is spliced in unescaped and must be a JSON array literal such as ["all"]. The roles
  // sit under resource_access.orvel-api, beside aud orvel-api.
  std::string serviceToken(const std::string& rolesJSON) const {
    const std::string payload = R"({"iss":")" + std::string(kServiceIssuer) +
                                R"(","aud":"orvel-api","sub":"svc","azp":"reporter","exp":)" +
                                std::to_string(nowSeconds() + 600) +
                                R"(,"resource_access":{"orvel-api":{"roles":)" + rolesJSON + "}}}";
    return mint(serviceKey, R"({"alg":"RS256","kid":"s1"})", payload);
  }

  // Every variable starts as nullopt, which keeps any value from the surrounding environment out
  // of the server. Each flag then fills in only its own group. The OIDC audience, role client and
  // ORVEL_OWNERS stay unset in every case.
  EnvChanges env(bool workload, bool service, bool admin) const {
    EnvChanges e{{"ORVEL_WORKLOAD_ISSUER", std::nullopt},
                 {"ORVEL_AUDIENCE", std::nullopt},
                 {"ORVEL_WORKLOAD_JWKS_URL", std::nullopt},
                 {"ORVEL_OIDC_ISSUER", std::nullopt},
                 {"ORVEL_OIDC_AUDIENCE", std::nullopt},
                 {"ORVEL_OIDC_ROLE_CLIENT", std::nullopt},
                 {"ORVEL_OIDC_JWKS_URL", std::nullopt},
                 {"ORVEL_ADMIN_TOKEN", std::nullopt},
                 {"ORVEL_OWNERS", std::nullopt}};
    if (workload) {
      e["ORVEL_WORKLOAD_ISSUER"] = std::string(kWorkloadIssuer) + "/";
      e["ORVEL_AUDIENCE"] = "orvel";
      // The path is only cosmetic; the fake server replies the same way to any path.
      e["ORVEL_WORKLOAD_JWKS_URL"] = workloadKeys.url("/jwks");
    }
    if (service) {
      e["ORVEL_OIDC_ISSUER"] = kServiceIssuer;
      e["ORVEL_OIDC_JWKS_URL"] = serviceKeys.url("/certs");
    }
    if (admin) e["ORVEL_ADMIN_TOKEN"] = kAdmin;
    return e;
  }
};

class Orvel {
 public:
  // Initialisation follows declaration order: dir_, then port_, then data_, then started_, then
  // proc_. data_ needs dir_, startServer needs data_ and fills port_, and proc_ binds to
  // *started_. Reordering the fields would hand startServer an empty data path or an unset port.
  Orvel(const EnvChanges& env)
      : data_(dir_.path() + "/data"),
        started_(startServer({"-data", data_}, env, port_)),
        proc_(*started_) {
    // EXPECT rather than ASSERT, with the server's stderr attached, so a server that fails to
    // start shows why in the report.
    EXPECT_TRUE(proc_.waitForStderr("orvel listening on")) << proc_.stderrText();
    EXPECT_TRUE(waitHealthy(port_)) << proc_.stderrText();
  }

  // An empty token means no Authorization header at all; this is how the "no token" cases are
  // sent.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return httpRequest(port_, method, target, body, headers);
  }
  const std::string& data() const { return data_; }
  // Returns everything the server has written to stderr so far.
  std::string log() { return proc_.stderrText(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string data_;
  // Owns the process. proc_ is a reference into it and stays valid as long as this pointer does.
  // Being declared after dir_, it is destroyed before the temporary directory.
  std::unique_ptr<ServerProcess> started_;
  ServerProcess& proc_;
};

// The message goes in raw, so expected messages containing quotes are written with the JSON escape
// already in place (\\\" in the cases below). The trailing newline is part of every server reply.
std::string errorBody(const std::string& message) {
  return "{\"error\":\"" + message + "\"}\n";
}

// Disabled, interval 0, and one target whose host lies under .invalid, so a run of it can only
// fail to resolve.
const std::string kMeasurement =
    R"({"name":"Home","enabled":false,"intervalSeconds":0,"targets":[{"id":"front","url":"https://www.example.invalid/"}]})";

// One binding, with id ci, for owner acme-co, project site and line main, matching workloadToken's
// claims. measurements and scopes are raw JSON arrays.
std::string trustFor(const std::string& measurements, const std::string& scopes) {
  return std::string(R"([{"id":"ci","issuer":")") + kWorkloadIssuer +
         R"(","projectOwner":"acme-co","project":"site","assemblyLineIds":["main"],"measurementIds":)" +
         measurements + R"(,"scopes":)" + scopes + "}]";
}

TEST(Api, AdminGuardOutcomes) {
  Federation fed;
  // All three guards are configured: workload verifier, service verifier and admin token.
  Orvel both(fed.env(true, true, true));
  const std::string trust = "/v1/admin/owners/acme/trust";
  const struct {
    std::string label, token;
    int status;
    std::string body;  // empty: the handler ran
  } cases[] = {
      {"admin token", kAdmin, 200, ""},
      {"service token with the role", fed.serviceToken(R"(["trust:write"])"), 200, ""},
      {"service token with all", fed.serviceToken(R"(["all"])"), 200, ""},
      {"service token lacking the role", fed.serviceToken(R"(["measurements:write"])"), 403,
       errorBody("service client lacks required role trust:write")},
      {"wrong admin token goes to the service verifier", "not-the-admin-token", 401,
       errorBody("token is not a JWT")},
      {"workload token is no service token", fed.workloadToken("orvel:reports:read"), 401,
       errorBody("token is not a Keycloak RS256 access token")},
      {"no token", "", 401, errorBody("unauthorized")},
  };
  // Each case sends PUT [] to acme's trust route; "[]" is an accepted body, so status 200 shows
  // the handler ran.
  for (const auto& c : cases) {
    auto r = both.call("PUT", trust, c.token, "[]");
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.label;
    }
  }

  // Without an admin token and without a service verifier nothing passes.
  Orvel bare(fed.env(true, false, false));
  // The server knows neither kAdmin nor a service issuer. An empty token, the admin token and a
  // valid service token with role all therefore get the same plain 401.
  for (const std::string& token :
       {std::string(""), std::string(kAdmin), fed.serviceToken(R"(["all"])")}) {
    auto r = bare.call("PUT", trust, token, "[]");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("unauthorized"));
  }
}

TEST(Api, ReadGuardOutcomes) {
  Federation fed;
  Orvel both(fed.env(true, true, true));
  // Three measurements under acme. Only b appears in acme's binding below.
  ASSERT_EQ(both.call("PUT", "/v1/admin/owners/acme/measurements/a", kAdmin, kMeasurement).status,
            200);
  ASSERT_EQ(both.call("PUT", "/v1/admin/owners/acme/measurements/b", kAdmin, kMeasurement).status,
            200);
  ASSERT_EQ(both.call("PUT", "/v1/admin/owners/acme/measurements/c", kAdmin, kMeasurement).status,
            200);
  ASSERT_EQ(both.call("PUT", "/v1/admin/owners/acme/trust", kAdmin,
                      trustFor(R"(["b"])", R"(["orvel:reports:read","orvel:measurements:read"])"))
                .status,
            200);
  // Owner empty gets a binding naming a, but no measurement is ever stored under that owner.
  ASSERT_EQ(both.call("PUT", "/v1/admin/owners/empty/trust", kAdmin,
                      trustFor(R"(["a"])", R"(["orvel:measurements:read"])"))
                .status,
            200);

  const std::string reportB = "/v1/owners/acme/measurements/b/report";
  const std::string reportA = "/v1/owners/acme/measurements/a/report";
  const std::string list = "/v1/owners/acme/measurements";
  const struct {
    std::string label, path, token;
    int status;
    std::string body;
  } cases[] = {
      {"workload token admitted for b", reportB, fed.workloadToken("orvel:reports:read"), 200, ""},
      {"service token with the role", reportA, fed.serviceToken(R"(["reports:read"])"), 200, ""},
      {"service token lacking the role", reportA, fed.serviceToken(R"(["measurements:read"])"), 403,
       errorBody("service client lacks required role reports:read")},
      {"no token", reportB, "", 401, errorBody("missing bearer token")},
      {"admin token is no read token", reportB, kAdmin, 401, errorBody("token is not a JWT")},
      {"expired workload token", reportB, fed.workloadToken("orvel:reports:read", -3600), 401,
       errorBody("token expired")},
      {"workload token lacks the scope", reportB, fed.workloadToken("orvel:measurements:read"), 403,
       errorBody("token lacks required scope")},
      {"measurement not in the binding", reportA, fed.workloadToken("orvel:reports:read"), 403,
       errorBody("workload is not trusted for owner acme measurement a")},
      {"owner that breaks the rule", "/v1/owners/bad%20owner/measurements/b/report",
       fed.workloadToken("orvel:reports:read"), 500, errorBody("invalid owner \\\"bad owner\\\"")},
      {"list opened by the second of three", list, fed.workloadToken("orvel:measurements:read"),
       200, ""},
      {"list without measurements", "/v1/owners/empty/measurements",
       fed.workloadToken("orvel:measurements:read"), 403, errorBody("forbidden")},
      {"list with the wrong scope", list, fed.workloadToken("orvel:reports:read"), 403,
       errorBody("forbidden")},
  };
  // Each case is sent as a GET with its token.
  for (const auto& c : cases) {
    auto r = both.call("GET", c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.label;
    }
  }
  // The list answered for a workload token includes a and c, even though the binding names only b.
  auto listed = both.call("GET", list, fed.workloadToken("orvel:measurements:read"));
  EXPECT_NE(listed.body.find(R"("id":"a")"), std::string::npos);
  EXPECT_NE(listed.body.find(R"("id":"c")"), std::string::npos);

  // With no federated verifier configured, read routes answer 503 even to the admin token.
  Orvel adminOnly(fed.env(false, false, true));
  auto r = adminOnly.call("GET", list, kAdmin);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorBody("federated auth is not configured"));

  Orvel serviceOnly(fed.env(false, true, false));
  // A workload token reaching a server that has only the service verifier is refused outright with
  // 401.
  r = serviceOnly.call("GET", list, fed.workloadToken("orvel:measurements:read"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorBody("token is not accepted by Orvel"));
  // A service token may list an owner that has nothing stored and gets an empty array.
  r = serviceOnly.call("GET", "/v1/owners/nobody/measurements",
                       fed.serviceToken(R"(["measurements:read"])"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"measurements\":[]}\n");
}

// Tokens with made-up key ids queue up behind a key-set fetch that hangs; tokens of the
// other kind must still be checked without waiting for them, in both directions.
TEST(Api, HangingKeySetOfOneVerifierDoesNotHoldUpTheOther) {
  struct Call {
    std::string label, method, path, body;
    bool service;  // a service token (roles "all"), else a workload token
    int status;
  };
  // Each case makes one verifier's key set hang and then checks routes that go through the other
  // verifier.
  const struct {
    std::string label;
    bool hangWorkload;  // else the service key set hangs
    std::vector<Call> calls;
  } cases[] = {
      {"workload key set hangs",
       true,
       {{"admin route", "PUT", "/v1/admin/owners/acme/trust", "[]", true, 200},
        {"read route", "GET", "/v1/owners/acme/measurements", "", true, 200}}},
      // No trust bindings: the workload path itself answers "forbidden".
      {"service key set hangs",
       false,
       {{"read route", "GET", "/v1/owners/acme/measurements", "", false, 403}}},
  };
  // A fresh Federation for each case, so the replaced handler of one case never reaches the next.
  for (const auto& c : cases) {
    Federation fed;
    FakeHttpServer& hanging = c.hangWorkload ? fed.workloadKeys : fed.serviceKeys;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Blocks every fetch until release, then serves an empty key set. None of the made-up key ids
    // is ever found, so every waiting check ends with 401.
    hanging.setHandler([&](const FakeRequest&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      return FakeReply{200, keySet({}), {{"Content-Type", "application/json"}}};
    });
    // The flag is set under the mutex before notify_all, so the wait predicate cannot miss it.
    const auto release = [&] {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    };
    // No admin token is configured, so the admin route in the first case passes only through the
    // service verifier.
    Orvel orvel(fed.env(true, true, false));

    // More waiting checks than the server keeps threads for one verifier.
    std::vector<std::future<HttpResponse>> waiting;
    // Released before the pending calls are waited for, however the test ends.
    const std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) { release(); });
    // Twelve distinct unknown kids. For service tokens the payload is just "{}", because only the
    // kid in the header is needed to reach the key-set fetch.
    for (int i = 0; i < 12; ++i) {
      const std::string kid = "made-up-" + std::to_string(i);
      const std::string token =
          c.hangWorkload ? fed.workloadToken("orvel:measurements:read", 600, "deploy", kid)
                         : mint(fed.serviceKey, R"({"alg":"RS256","kid":")" + kid + R"("})", "{}");
      waiting.push_back(std::async(std::launch::async, [&orvel, token] {
        return orvel.call("GET", "/v1/owners/acme/measurements", token);
      }));
    }
    // Polls for up to 500 × 10 ms = 5 s until the first fetch arrives.
    for (int i = 0; i < 500 && hanging.requestCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one fetch: the other eleven checks queue behind it instead of fetching on their own.
    ASSERT_EQ(hanging.requestCount(), 1u) << c.label;

    for (const auto& call : c.calls) {
      const std::string token = call.service ? fed.serviceToken(R"(["all"])")
                                             : fed.workloadToken("orvel:measurements:read");
      auto r = orvel.call(call.method, call.path, token, call.body);
      EXPECT_EQ(r.status, call.status) << c.label << ", " << call.label << ": " << r.body;
      // Answered while the first fetch still hangs: no waiting check has moved on yet.
      EXPECT_EQ(hanging.requestCount(), 1u) << c.label << ", " << call.label;
    }
    // An explicit release; the second release from releaseOnExit only sets the flag again.
    release();
    // All twelve queued checks finish only after the release, each with 401.
    for (auto& w : waiting) {
      auto r = w.get();
      EXPECT_EQ(r.status, 401) << c.label << ": " << r.body;
    }
  }
}

TEST(Api, AdminEndpoints) {
  Federation fed;
  // No workload verifier is configured; reads use a service token with role all.
  Orvel s(fed.env(false, true, true));
  const std::string svc = fed.serviceToken(R"(["all"])");

  // The path wins over the body; the interval is answered as sent and listed as stored.
  auto put = s.call(
      "PUT", "/v1/admin/owners/acme/measurements/home", kAdmin,
      R"({"owner":"x","id":"y","name":"Home","targets":[{"id":"front","url":"https://www.example.invalid/"}]})");
  EXPECT_EQ(put.status, 200);
  // The reply echoes the interval as 0 and adds kind "" to the target, while the list below shows
  // 900 stored.
  EXPECT_EQ(put.body,
            R"({"owner":"acme","id":"home","name":"Home","enabled":false,"intervalSeconds":0,)"
            R"("targets":[{"id":"front","url":"https://www.example.invalid/","kind":""}]})"
            "\n");
  auto listed = s.call("GET", "/v1/owners/acme/measurements", svc);
  EXPECT_NE(listed.body.find(R"("intervalSeconds":900)"), std::string::npos) << listed.body;
  // Measurements are stored under data/owners/<owner>/measurements/<id>/measurement.json.
  EXPECT_TRUE(
      std::filesystem::exists(s.data() + "/owners/acme/measurements/home/measurement.json"));

  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"targets":[{"id":"front","url":"https://www.example.invalid/"}]})",
       "measurement name is required"},
      {R"({"name":"x"})", "at least one target is required"},
      {R"({"name":"x","targets":[{"id":"a","url":"http://127.0.0.1/"}]})",
       "target a: private or local IP targets are not allowed"},
      {R"({"name":"x","intervalSeconds":"60"})",
       "json: cannot decode string into Measurement.intervalSeconds"},
  };
  for (const auto& c : refused) {
    auto r = s.call("PUT", "/v1/admin/owners/acme/measurements/other", kAdmin, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(s.data() + "/owners/acme/measurements/other"));
  // %2F is decoded before the owner check, so the owner seen is "a.b/c", which is refused with
  // 400.
  auto badName = s.call("PUT", "/v1/admin/owners/a.b%2Fc/measurements/x", kAdmin, kMeasurement);
  EXPECT_EQ(badName.status, 400);
  EXPECT_EQ(badName.body, errorBody("invalid owner \\\"a.b/c\\\""));

  // Trust: [] and null both store no bindings.
  auto t1 = s.call("PUT", "/v1/admin/owners/acme/trust", kAdmin, "[]");
  EXPECT_EQ(t1.body, "{\"bindings\":0,\"ok\":true}\n");
  auto t2 = s.call("PUT", "/v1/admin/owners/acme/trust", kAdmin, "null");
  EXPECT_EQ(t2.body, "{\"bindings\":0,\"ok\":true}\n");
  // A binding with empty measurement and scope arrays still counts as one binding.
  auto t3 = s.call("PUT", "/v1/admin/owners/acme/trust", kAdmin, trustFor("[]", "[]"));
  EXPECT_EQ(t3.body, "{\"bindings\":1,\"ok\":true}\n");
  // An object where an array is expected is refused, unlike null.
  auto t4 = s.call("PUT", "/v1/admin/owners/acme/trust", kAdmin, "{}");
  EXPECT_EQ(t4.status, 400);

  // A batch without id and time: answered as sent, observations stamped.
  auto b = s.call(
      "POST", "/v1/admin/owners/acme/measurements/home/batches", kAdmin,
      R"({"source":"seo-scan","expectedCount":2,"observations":[{"url":"https://e.test/a","status":200},)"
      R"({"url":"https://e.test/b","source":"mine","batchId":"other","timestampMs":5}]})");
  EXPECT_EQ(b.status, 201) << b.body;
  // The reply carries the batch as sent, with id "" and timestampMs 0 left unfilled.
  EXPECT_EQ(b.body.find(R"({"id":"","source":"seo-scan","timestampMs":0,"expectedCount":2,)"), 0u)
      << b.body;
  // The observation's own batchId "other" does not survive; its source "mine" and timestampMs 5
  // are kept.
  EXPECT_EQ(b.body.find(R"("batchId":"other")"), std::string::npos);
  EXPECT_NE(b.body.find(R"("timestampMs":5,"source":"mine","batchId":")"), std::string::npos)
      << b.body;
  auto empty =
      s.call("POST", "/v1/admin/owners/acme/measurements/home/batches", kAdmin, R"({"id":"e1"})");
  // A batch without observations echoes them as null.
  EXPECT_EQ(empty.status, 201);
  EXPECT_EQ(empty.body,
            R"({"id":"e1","source":"","timestampMs":0,"expectedCount":0,"observations":null})"
            "\n");
  auto badBatch =
      s.call("POST", "/v1/admin/owners/acme/measurements/home/batches", kAdmin, R"({"id":"../x"})");
  EXPECT_EQ(badBatch.body, errorBody("invalid batch id \\\"../x\\\""));

  // Runs: a disabled measurement runs when asked (its target's name is under .invalid,
  // which resolves nowhere, and the observation carries the failure); a missing one is a
  // 400.
  auto run = s.call("POST", "/v1/admin/owners/acme/measurements/home/run", kAdmin);
  // The run succeeds as a whole; the failure is reported inside the observation, not as the
  // status.
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body.find(R"({"observations":[{"timestampMs":)"), 0u) << run.body;
  EXPECT_NE(run.body.find(R"("targetId":"front")"), std::string::npos);
  EXPECT_NE(run.body.find(R"("error":"Get \"https://www.example.invalid/\": )"), std::string::npos)
      << run.body;
  // A run of a measurement that was never stored is a 400 carrying the file-system error text.
  auto missing = s.call("POST", "/v1/admin/owners/acme/measurements/nothing/run", kAdmin);
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("no such file or directory"), std::string::npos) << missing.body;
}

// Seeds observations at known times through the batch route and reads reports back.
TEST(Api, ReportsOverTheWindow) {
  Federation fed;
  // Reports are read with a service token holding only reports:read.
  Orvel s(fed.env(false, true, true));
  const std::string svc = fed.serviceToken(R"(["reports:read"])");
  // Milliseconds. The from query below names the same instant written at +02:00.
  const std::int64_t t0 = 1740830400000;  // 2025-03-01T12:00:00Z
  std::string obs;
  // Five rows lie within five seconds of t0; the last lies a full day later and falls outside the
  // window.
  const struct {
    std::int64_t offsetMs, status, ttfb;
    const char* cache;
    const char* error;
  } rows[] = {{0, 200, 100, "hit", ""},    {1000, 200, 300, "miss", ""},
              {2000, 503, 200, "", ""},    {3000, 0, 0, "", "refused"},
              {4000, 404, 400, "HIT", ""}, {86400000, 200, 50, "hit", ""}};
  for (const auto& r : rows) {
    if (!obs.empty()) obs += ",";
    obs += R"({"timestampMs":)" + std::to_string(t0 + r.offsetMs) + R"(,"url":"https://e.test/)" +
           std::to_string(r.offsetMs) + R"(","status":)" + std::to_string(r.status) +
           R"(,"ttfbMs":)" + std::to_string(r.ttfb) + R"(,"cache":")" + r.cache + R"(","error":")" +
           r.error + R"("})";
  }
  // Six observations against an expected 8 give observedCount 6, coveragePct 75 and missingCount
  // 2.
  auto seeded = s.call("POST", "/v1/admin/owners/acme/measurements/home/batches", kAdmin,
                       R"({"id":"b1","source":"seo-scan","timestampMs":)" + std::to_string(t0) +
                           R"(,"expectedCount":8,"observations":[)" + obs + "]}");
  ASSERT_EQ(seeded.status, 201) << seeded.body;

  const std::string base = "/v1/owners/acme/measurements/home/report";
  // from is normalised to 12:00:00Z. The window holds offsets 0 to 4000, so samples is 5.
  auto r = s.call("GET", base + "?from=2025-03-01T14:00:00%2B02:00&to=2025-03-01T12:00:05Z", svc);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"({"owner":"acme","measurementId":"home","from":"2025-03-01T12:00:00Z",)"
                        R"("to":"2025-03-01T12:00:05Z","generatedAt":")"),
            0u)
      << r.body;
  // Two 200s out of 5 give 40%. The 503 counts as a server error and the status-0 row as an error
  // and a timeout. The 404 is left out of affectedUrls. Cache matching is case-sensitive: "HIT"
  // joins the two empty values as unknown, giving 3.
  EXPECT_NE(
      r.body.find(
          R"("samples":5,"availabilityPct":40,"statusCounts":{"200":2,"404":1,"503":1,"error":1},)"
          R"("timeouts":1,"serverErrors":1,"ttfbMedianMs":300,"ttfbP90Ms":400,)"
          R"("cacheHits":1,"cacheMisses":1,"cacheUnknown":3,)"
          R"("affectedUrls":["https://e.test/2000","https://e.test/3000"],)"),
      std::string::npos)
      << r.body;
  EXPECT_NE(
      r.body.find(
          R"("latestBatch":{"id":"b1","source":"seo-scan","expectedCount":8,"observedCount":6,)"
          R"("coveragePct":75,"missingCount":2})"),
      std::string::npos)
      << r.body;
  EXPECT_NE(
      r.body.find(
          R"("executiveSummary":"Availability 40.00% across 5 samples. 1 server errors and 1 timeouts. )"
          R"(TTFB median 300 ms, p90 400 ms. cache 1 hit / 1 miss. data quality warning: )"
          R"(Latest seo-scan batch covered 6/8 targets; lower issue counts may be measurement artefacts.",)"
          R"("certificates":[]})"),
      std::string::npos)
      << r.body;

  // Unparsable values are ignored: the default window (the last 7 days) holds nothing.
  auto defaults = s.call("GET", base + "?from=yesterday&to=2025-03-01", svc);
  EXPECT_EQ(defaults.status, 200);
  EXPECT_NE(defaults.body.find(R"("samples":0,)"), std::string::npos) << defaults.body;
  // from after to: no samples; the batch up to the end still counts.
  auto inverted = s.call("GET", base + "?from=2025-03-03T00:00:00Z&to=2025-03-01T00:00:00Z", svc);
  EXPECT_NE(inverted.body.find(R"("samples":0,)"), std::string::npos);
  EXPECT_EQ(inverted.body.find("latestBatch"), std::string::npos) << inverted.body;
  // A measurement that never existed: an empty report.
  auto never = s.call("GET", "/v1/owners/acme/measurements/never/report", svc);
  EXPECT_EQ(never.status, 200);
  EXPECT_NE(never.body.find(R"("slowest":[],"dataQuality":[])"), std::string::npos) << never.body;
}

// Every file of a JSON test corpus as the body of every body-taking route: a success or
// a 400 with an error body, never a 500, a hang or a dropped connection.
TEST(Api, MalformedBodiesNeverBreakTheServer) {
  Federation fed;
  // Only the admin token is needed; every route here is an admin route.
  Orvel s(fed.env(false, false, true));
  // ORVEL_SOURCE_DIR must be defined by the build for this path to resolve.
  const std::string corpus =
      std::string(ORVEL_SOURCE_DIR) + "/tests/data/jsontestsuite/test_parsing";
  // The three routes that take a JSON body; measurement m does not exist beforehand.
  const std::string routes[][2] = {{"PUT", "/v1/admin/owners/acme/measurements/m"},
                                   {"PUT", "/v1/admin/owners/acme/trust"},
                                   {"POST", "/v1/admin/owners/acme/measurements/m/batches"}};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    for (const auto& route : routes) {
      auto r = s.call(route[0], route[1], kAdmin, body);
      // rfind with position 0 is a prefix test: a 400 must begin with an error object.
      const bool ok = r.status == 200 || r.status == 201 ||
                      (r.status == 400 && r.body.rfind("{\"error\":", 0) == 0);
      EXPECT_TRUE(ok) << entry.path().filename() << " " << route[1] << ": " << r.status << " "
                      << r.body;
    }
  }
  // Guards against a missing or empty corpus directory, which would otherwise let the loop pass
  // without checking anything.
  EXPECT_GT(files, 300);
  // The server still answers after every body has been sent.
  EXPECT_EQ(s.call("GET", "/health", "").status, 200);
}

}  // namespace
}  // namespace orvel::test
