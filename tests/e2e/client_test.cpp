// The client commands through the real binary, against a real server or against a fake
// one that records exactly what arrives.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/fake_http_server.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/token_minter.hpp"

namespace orvel::test {
namespace {

EnvChanges clean(EnvChanges extra = {}) {
  EnvChanges e{{"ORVEL_URL", std::nullopt},
               {"ORVEL_ADMIN_TOKEN", std::nullopt},
               {"ORVEL_TOKEN", std::nullopt},
               {"ORVEL_AUDIENCE", std::nullopt},
               {"MONDREL_BASE_URL", std::nullopt},
               {"MONDREL_TOKEN", std::nullopt},
               {"MONDREL_JOB_ID", std::nullopt},
               {"MONDREL_OWNER", std::nullopt},
               {"MONDREL_PROJECT_NAME", std::nullopt},
               {"http_proxy", std::nullopt},
               {"HTTP_PROXY", std::nullopt}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A server that answers every request with one fixed reply and records the requests.
struct Recorder {
  FakeReply reply{200, "{}", {{"Content-Type", "application/json"}}};
  FakeHttpServer server{[this](const FakeRequest&) { return reply; }};
};

TEST(ClientCommands, UsageAndFlagFailures) {
  TempDir dir;
  const std::string bad = writeFile(dir, "bad.json", "{\"name\": ");
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the whole of standard error, or a prefix ending in "..."
  } cases[] = {
      {{"measurement"}, 1, "orvel: usage: orvel measurement put ...\n"},
      {{"measurement", "list"}, 1, "orvel: usage: orvel measurement put ...\n"},
      {{"trust", "get"}, 1, "orvel: usage: orvel trust put ...\n"},
      {{"ingest", "links"}, 1, "orvel: usage: orvel ingest seo ...\n"},
      {{"measurement", "put", "--owner", "a", "--id", "m"}, 1, "orvel: --file is required\n"},
      {{"measurement", "put", "--file", dir.path() + "/missing.json"},
       1,
       "orvel: open " + dir.path() + "/missing.json: no such file or directory\n"},
      {{"trust", "put", "--file", bad}, 1, "orvel: json: ..."},
      {{"ingest", "seo", "--file", dir.path() + "/missing.jsonl"},
       1,
       "orvel: open " + dir.path() + "/missing.jsonl: no such file or directory\n"},
      {{"run", "--owner", "a", "extra", "--measurement", "m"},
       2,
       "--owner and --measurement are required\n"},
      {{"report", "--owner", "a"}, 2, "--owner and --measurement are required\n"},
      {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\n..."},
      {{"measurement", "put", "-h"}, 2, "Usage of measurement put:\n..."},
      {{"ingest", "seo", "--expected", "many"},
       2,
       "invalid value \"many\" for flag -expected: parse error\n..."},
  };
  Recorder r;  // nothing may reach it
  for (const auto& c : cases) {
    auto res = runOrvel(c.args, clean({{"ORVEL_URL", r.server.url("/")}}));
    EXPECT_EQ(res.exitCode, c.exit) << c.args[0] << " " << res.err;
    EXPECT_EQ(res.out, "");
    if (c.err.size() > 3 && c.err.substr(c.err.size() - 3) == "...") {
      EXPECT_EQ(res.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << res.err;
    } else {
      EXPECT_EQ(res.err, c.err);
    }
  }
  EXPECT_EQ(r.server.requestCount(), 0u);
}

TEST(ClientCommands, MeasurementPutSendsTheRecordAndPrintsTheAnswerSorted) {
  TempDir dir;
  Recorder r;
  r.reply.body =
      R"({"targets":[{"url":"https://e.test/?a=1&b=2"}],"name":"Home <1>","big":12345678901234567890,"id":"m"})";
  const std::string file = writeFile(
      dir, "m.json",
      R"({"name":"Home","extra":true,"targets":[{"id":"front","url":"https://e.test/"}]})");
  auto res = runOrvel({"measurement", "put", "--owner", "a b", "--id", "m", "--file", file},
                      clean({{"ORVEL_URL", r.server.url("/") + "/"}}));
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(
      res.out,
      "{\n  \"big\": 12345678901234567000,\n  \"id\": \"m\",\n  \"name\": \"Home "
      "\\u003c1\\u003e\",\n"
      "  \"targets\": [\n    {\n      \"url\": \"https://e.test/?a=1\\u0026b=2\"\n    }\n  ]\n}\n");
  ASSERT_EQ(r.server.requestCount(), 1u);
  auto req = r.server.requests()[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target,
            "/v1/admin/owners/a%20b/measurements/m");  // only what a URL cannot hold is escaped
  EXPECT_EQ(req.headers.count("authorization"), 0u);   // no admin token set
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.body, R"({"owner":"","id":"","name":"Home","enabled":false,"intervalSeconds":0,)"
                      R"("targets":[{"id":"front","url":"https://e.test/","kind":""}]})");
}

TEST(ClientCommands, ServerFailuresBecomeOneLine) {
  TempDir dir;
  const std::string trust = writeFile(dir, "t.json", "null");
  Recorder r;
  r.reply = FakeReply{500, "  " + std::string(20000, 'x') + "  ", {}};
  auto big = runOrvel({"trust", "put", "--owner", "a", "--file", trust},
                      clean({{"ORVEL_URL", r.server.url("/")}, {"ORVEL_ADMIN_TOKEN", "tok"}}));
  EXPECT_EQ(big.exitCode, 1);
  EXPECT_EQ(big.err, "orvel: orvel returned 500: " + std::string(8190, 'x') + "\n");
  EXPECT_EQ(r.server.requests()[0].body, "null");
  EXPECT_EQ(r.server.requests()[0].headers["authorization"], "Bearer tok");

  r.reply = FakeReply{200, "", {}};
  auto empty = runOrvel({"run", "--owner", "a", "--measurement", "m"},
                        clean({{"ORVEL_URL", r.server.url("/")}}));
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err.rfind("orvel: json: ", 0), 0u) << empty.err;
  EXPECT_EQ(r.server.requests().back().target, "/v1/admin/owners/a/measurements/m/run");
  EXPECT_EQ(r.server.requests().back().method, "POST");

  // An unreachable server; the password in its URL is not shown.
  const int closed = freePort();
  auto down =
      runOrvel({"run", "--owner", "a", "--measurement", "m"},
               clean({{"ORVEL_URL", "http://ops:hunter2@127.0.0.1:" + std::to_string(closed)}}));
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.err.rfind("orvel: Post \"http://ops:***@127.0.0.1:" + std::to_string(closed) +
                               "/v1/admin/owners/a/measurements/m/run\": ",
                           0),
            0u)
      << down.err;
  EXPECT_EQ(down.err.find("hunter2"), std::string::npos);
}

TEST(ClientCommands, AgainstTheRealServer) {
  TempDir dir;
  int port = 0;
  auto server =
      startServer({"-data", dir.path() + "/data"}, clean({{"ORVEL_ADMIN_TOKEN", "admin"}}), port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitHealthy(port)) << server->stderrText();
  const auto env = clean({{"ORVEL_URL", url}, {"ORVEL_ADMIN_TOKEN", "admin"}});

  const std::string m = writeFile(
      dir, "m.json",
      R"({"name":"Home","enabled":true,"targets":[{"id":"front","url":"https://www.example.invalid/"}]})");
  auto put = runOrvel({"measurement", "put", "--owner", "acme", "--id", "home", "--file", m}, env);
  EXPECT_EQ(put.exitCode, 0) << put.err;
  EXPECT_NE(put.out.find("\"id\": \"home\""), std::string::npos);

  const std::string t = writeFile(dir, "t.json", "[]");
  auto trust = runOrvel({"trust", "put", "--owner", "acme", "--file", t}, env);
  EXPECT_EQ(trust.out, "{\n  \"bindings\": 0,\n  \"ok\": true\n}\n");

  // The target's name is under .invalid: it resolves nowhere, and the run carries the
  // failure.
  auto run = runOrvel({"run", "--owner", "acme", "--measurement", "home"}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"targetId\": \"front\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("error": "Get \"https://www.example.invalid/\": )"), std::string::npos)
      << run.out;

  auto noToken =
      runOrvel({"run", "--owner", "acme", "--measurement", "home"}, clean({{"ORVEL_URL", url}}));
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err, "orvel: orvel returned 401: {\"error\":\"unauthorized\"}\n");
}

// The job platform's token endpoint, simulated: it checks nothing and hands out a
// fixed token, recording what it was sent.
TEST(ClientCommands, ReportExchangesAWorkloadToken) {
  Recorder platform;
  platform.reply.body = R"({"access_token":"minted","expires_in":600})";
  Recorder api;
  api.reply.body =
      R"({"owner":"acme","measurementId":"home","from":"f","to":"t","samples":3,"unknown":1,)"
      R"("statusCounts":{"500":1,"200":2},"affectedUrls":[],"slowest":[],"dataQuality":[],"executiveSummary":"s."})";
  auto job = [&](EnvChanges extra) {
    EnvChanges e = clean({{"ORVEL_URL", api.server.url("/") + "/"},
                          {"MONDREL_BASE_URL", platform.server.url("/") + "//"},
                          {"MONDREL_TOKEN", "job-secret"},
                          {"MONDREL_JOB_ID", "j-1"},
                          {"MONDREL_OWNER", "acme co"},
                          {"MONDREL_PROJECT_NAME", "web/site"}});
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };

  auto res =
      runOrvel({"report", "--owner", "acme", "--measurement", "home", "--days", "0"}, job({}));
  ASSERT_EQ(res.exitCode, 0) << res.err;
  ASSERT_EQ(platform.server.requestCount(), 1u);
  auto ex = platform.server.requests()[0];
  EXPECT_EQ(ex.method, "POST");
  EXPECT_EQ(ex.target, "/api/owners/acme%20co/projects/web%2Fsite/federation/token");
  EXPECT_EQ(ex.headers["authorization"], "Bearer job-secret");
  EXPECT_EQ(ex.body, R"({"audience":")" +
                         api.server.url("/").substr(0, api.server.url("/").size() - 1) +
                         R"(","jobId":"j-1","scope":["orvel:reports:read"]})");
  auto rep = api.server.requests().back();
  EXPECT_EQ(rep.headers["authorization"], "Bearer minted");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      rep.target, m,
      std::regex(R"(/v1/owners/acme/measurements/home/report\?from=(.+Z)&to=(.+Z))")))
      << rep.target;
  EXPECT_EQ(m[1].str(), m[2].str());  // --days 0
  // Printed through the record: its member order, unknown members dropped.
  EXPECT_EQ(res.out.find("{\n  \"owner\": \"acme\",\n  \"measurementId\": \"home\",\n"), 0u)
      << res.out;
  EXPECT_NE(res.out.find("\"statusCounts\": {\n    \"200\": 2,\n    \"500\": 1\n  },"),
            std::string::npos);
  EXPECT_EQ(res.out.find("unknown"), std::string::npos);

  // ORVEL_TOKEN wins: no exchange at all.
  auto direct = runOrvel({"report", "--owner", "acme", "--measurement", "home"},
                         job({{"ORVEL_TOKEN", "given"}}));
  EXPECT_EQ(direct.exitCode, 0);
  EXPECT_EQ(platform.server.requestCount(), 1u);
  EXPECT_EQ(api.server.requests().back().headers["authorization"], "Bearer given");

  const struct {
    FakeReply reply;
    EnvChanges env;
    std::string err;
  } failures[] = {
      {{201, R"({"access_token":"x"})", {}},
       {},
       "orvel: Mondrel token exchange returned 201: {\"access_token\":\"x\"}\n"},
      {{200, R"({"token_type":"bearer"})", {}},
       {},
       "orvel: Mondrel token exchange returned no access_token\n"},
      {{200, "{}", {}},
       {{"MONDREL_PROJECT_NAME", ""}},
       "orvel: ORVEL_TOKEN is unset and Mondrel job identity is incomplete\n"},
  };
  for (const auto& f : failures) {
    platform.reply = f.reply;
    const auto before = api.server.requestCount();
    auto r = runOrvel({"report", "--owner", "acme", "--measurement", "home"}, job(f.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(api.server.requestCount(), before);  // no report request after a failed exchange
  }
}

// The report command as a gate of a CI job: thresholds checked against the report
// that was printed, one line per breach, exit status 3.
TEST(ClientCommands, ReportThresholdsGateTheExitStatus) {
  const std::string healthy =
      R"({"owner":"acme","measurementId":"home","samples":200,"availabilityPct":99.5,)"
      R"("ttfbMedianMs":120,"ttfbP90Ms":340,"certificates":[)"
      R"({"url":"https://a.test/","notAfter":"2025-04-07T12:00:00Z","daysLeft":30}]})";
  const std::string poor =
      R"({"owner":"acme","measurementId":"home","samples":10,"availabilityPct":97.2,)"
      R"("ttfbMedianMs":400,"ttfbP90Ms":912,"certificates":[)"
      R"({"url":"https://old.test/","notAfter":"2025-01-01T00:00:00Z","daysLeft":-3},)"
      R"({"url":"https://example.com/","notAfter":"2025-01-10T00:00:00Z","daysLeft":6},)"
      R"({"url":"https://fine.test/","notAfter":"2025-02-13T00:00:00Z","daysLeft":40}]})";
  // From a server that knows nothing of certificates, over an empty window.
  const std::string empty = R"({"owner":"acme","measurementId":"home","samples":0})";
  const std::string noFirstByte =
      R"({"owner":"acme","measurementId":"home","samples":5,"availabilityPct":0,"timeouts":5})";
  const std::string availability = "orvel: availability 97.20% is below 99.50%\n";
  const std::string ttfb = "orvel: ttfb p90 912 ms is above 800 ms\n";
  const std::string certificates =
      "orvel: certificate of https://old.test/ expired at 2025-01-01T00:00:00Z, below 14 days\n"
      "orvel: certificate of https://example.com/ expires in 6 days, below 14\n";
  const struct {
    std::string report;
    std::vector<std::string> flags;
    int exit;
    std::string err;
  } cases[] = {
      {healthy, {}, 0, ""},
      {poor, {}, 0, ""},
      // on the threshold is not beyond it
      {healthy,
       {"--min-availability", "99.5", "--max-ttfb-p90", "340", "--min-cert-days", "30"},
       0,
       ""},
      {healthy,
       {"--min-cert-days", "31"},
       3,
       "orvel: certificate of https://a.test/ expires in 30 days, below 31\n"},
      {poor, {"--min-availability", "99.5"}, 3, availability},
      {poor, {"--max-ttfb-p90=800"}, 3, ttfb},
      {poor, {"--min-cert-days", "14"}, 3, certificates},
      {poor,
       {"-min-cert-days", "14", "--max-ttfb-p90", "800", "--min-availability=99.5"},
       3,
       availability + ttfb + certificates},
      {poor,
       {"--min-availability", "90", "--max-ttfb-p90", "1000", "--min-cert-days", "-3"},
       0,
       ""},
      // nothing measured breaks the measured thresholds, however lenient
      {empty, {"--min-availability", "0"}, 3, "orvel: availability: no samples in the window\n"},
      {empty, {"--max-ttfb-p90", "100000"}, 3, "orvel: ttfb p90: no samples in the window\n"},
      {empty, {"--min-cert-days", "14"}, 0, ""},
      {noFirstByte,
       {"--max-ttfb-p90", "500"},
       3,
       "orvel: ttfb p90: no sample in the window has a first byte\n"},
      {noFirstByte, {"--min-availability", "0"}, 0, ""},
  };
  Recorder api;
  const auto env = clean({{"ORVEL_URL", api.server.url("/")}, {"ORVEL_TOKEN", "given"}});
  for (const auto& c : cases) {
    api.reply.body = c.report;
    std::vector<std::string> args = {"report", "--owner", "acme", "--measurement", "home"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string label;
    for (const auto& f : c.flags) label += f + " ";
    const auto before = api.server.requestCount();
    auto res = runOrvel(args, env);
    EXPECT_EQ(res.exitCode, c.exit) << label << res.err;
    EXPECT_EQ(res.err, c.err) << label;
    EXPECT_EQ(api.server.requestCount(), before + 1) << label;
    // The report is printed whatever the verdict, certificates included (null when the
    // answer had none: an absent list stays absent).
    EXPECT_EQ(res.out.find("{\n  \"owner\": \"acme\",\n"), 0u) << label << res.out;
    const bool listed = c.report.find("\"certificates\"") != std::string::npos;
    EXPECT_NE(res.out.find(listed ? "\n  \"certificates\": [" : "\n  \"certificates\": null"),
              std::string::npos)
        << label << res.out;
  }

  const struct {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or a prefix ending in "..."
  } refused[] = {
      {{"--min-availability", "abc"},
       "invalid value \"abc\" for flag -min-availability: parse error\n..."},
      {{"--min-availability", "97,5"},
       "invalid value \"97,5\" for flag -min-availability: parse error\n..."},
      {{"--max-ttfb-p90", "1.5"}, "invalid value \"1.5\" for flag -max-ttfb-p90: parse error\n..."},
      {{"--min-cert-days", "two"},
       "invalid value \"two\" for flag -min-cert-days: parse error\n..."},
      {{"--min-cert-days"}, "flag needs an argument: -min-cert-days\n..."},
      {{"--min-availability", "100.01"}, "--min-availability must be a percentage from 0 to 100\n"},
      {{"--min-availability", "-1"}, "--min-availability must be a percentage from 0 to 100\n"},
      {{"--min-availability", "NaN"}, "--min-availability must be a percentage from 0 to 100\n"},
  };
  api.reply.body = healthy;
  const auto before = api.server.requestCount();
  for (const auto& c : refused) {
    std::vector<std::string> args = {"report", "--owner", "acme", "--measurement", "home"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto res = runOrvel(args, env);
    EXPECT_EQ(res.exitCode, 2) << c.args[0] << " " << res.err;
    EXPECT_EQ(res.out, "");
    if (c.err.ends_with("...")) {
      const std::string prefix = c.err.substr(0, c.err.size() - 3);
      EXPECT_EQ(res.err.substr(0, prefix.size()), prefix) << res.err;
      EXPECT_TRUE(res.err.ends_with("--owner and --measurement are required\n")) << res.err;
    } else {
      EXPECT_EQ(res.err, c.err);
    }
  }
  // The thresholds belong to report only.
  auto run = runOrvel(
      {"run", "--owner", "acme", "--measurement", "home", "--min-availability", "99"}, env);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err.rfind("flag provided but not defined: -min-availability\n", 0), 0u) << run.err;
  EXPECT_EQ(api.server.requestCount(), before);

  // A report that cannot be read is a failure, not a breach.
  api.reply = FakeReply{503, "busy", {}};
  auto down = runOrvel(
      {"report", "--owner", "acme", "--measurement", "home", "--min-availability", "99"}, env);
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.err, "orvel: orvel returned 503: busy\n");
  EXPECT_EQ(down.out, "");
}

TEST(ClientCommands, IngestSeoBuildsOneBatch) {
  TempDir dir;
  Recorder api;
  api.reply = FakeReply{201, R"({"id":"x"})", {}};
  const std::string file =
      writeFile(dir, "pages.jsonl",
                "{\"url\":\"https://e.test/"
                "a\",\"status\":200,\"ttfbMs\":120,\"cache\":\"HIT\",\"final_url\":\"x\"}\r\n"
                "\n"
                "{\"URL\":\"https://e.test/b\",\"STATUS\":500,\"FinalURL\":\"https://e.test/b/"
                "\",\"bytes\":7}\n"
                "{broken\n"
                "{\"url\":\"https://e.test/c\",\"status\":\"200\"}\n"
                "{\"error\":\"timeout\"}");
  auto env = clean({{"ORVEL_URL", api.server.url("/")}, {"ORVEL_ADMIN_TOKEN", "admin"}});
  auto res =
      runOrvel({"ingest", "seo", "--owner", "acme", "--measurement", "home", "--file", file}, env);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, "{\n  \"id\": \"x\"\n}\n");
  auto req = api.server.requests()[0];
  EXPECT_EQ(req.target, "/v1/admin/owners/acme/measurements/home/batches");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      req.body, m,
      std::regex(
          R"re(\{"id":"(\d{8}T\d{6}Z)","source":"seo-scan","timestampMs":(\d+),"expectedCount":3,"observations":\[(.*)\]\})re")))
      << req.body;
  const std::string t = m[2].str();
  EXPECT_EQ(
      m[3].str(),
      R"({"timestampMs":)" + t +
          R"(,"source":"seo-scan","targetId":"https://e.test/a","url":"https://e.test/a","status":200,"ttfbMs":120,"cache":"HIT"},)"
          R"({"timestampMs":)" +
          t +
          R"(,"source":"seo-scan","targetId":"https://e.test/b","url":"https://e.test/b","finalUrl":"https://e.test/b/","status":500,"bytes":7},)"
          R"({"timestampMs":)" +
          t + R"(,"source":"seo-scan","targetId":"","url":"","error":"timeout"})");

  auto expected = runOrvel({"ingest", "seo", "--file", file, "--expected", "-1"}, env);
  EXPECT_EQ(expected.exitCode, 0);
  EXPECT_NE(api.server.requests().back().body.find(R"("expectedCount":-1,)"), std::string::npos);

  // A line over 8 MiB fails the command and sends nothing.
  const std::string huge =
      writeFile(dir, "huge.jsonl", "{\"url\":\"a\"}\n" + std::string(9 << 20, 'x') + "\n");
  const auto before = api.server.requestCount();
  auto tooLong = runOrvel({"ingest", "seo", "--file", huge}, env);
  EXPECT_EQ(tooLong.exitCode, 1);
  EXPECT_EQ(tooLong.err, "orvel: read " + huge + ": token too long\n");
  EXPECT_EQ(api.server.requestCount(), before);

  // Nothing decodes: an empty batch is still posted.
  const std::string junk = writeFile(dir, "junk.jsonl", "x\ny\n");
  auto none = runOrvel({"ingest", "seo", "--file", junk}, env);
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_NE(api.server.requests().back().body.find(R"("expectedCount":0,"observations":[]})"),
            std::string::npos)
      << api.server.requests().back().body;
}

// The client follows redirects, at most 10 and to http and https only; the bearer token
// goes along only while the host and port stay the same.
TEST(ClientCommands, RedirectsKeepTheTokenWithItsOriginAndStayOnHTTP) {
  TempDir dir;
  const std::string trust = writeFile(dir, "t.json", "[]");
  const FakeReply answered{
      200, R"({"bindings":0,"ok":true})", {{"Content-Type", "application/json"}}};
  FakeHttpServer elsewhere([&](const FakeRequest&) { return answered; });
  std::string location;
  FakeHttpServer origin([&](const FakeRequest& r) {
    if (r.target == "/moved") return answered;
    return FakeReply{307, "", {{"Location", location}}};
  });
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    std::string location;
    FakeHttpServer* lands;  // nullptr: the command fails
    bool token;             // the token arrives where it lands
    std::size_t atOrigin;   // requests the origin saw
    std::string cause;      // of the failure
  };
  const auto unsupported = [](const std::string& scheme) {
    return "Protocol \"" + scheme + "\" not supported or disabled in libcurl";
  };
  const Case cases[] = {
      {"/moved", &origin, true, 2, ""},
      {"http://localhost:" + port + "/moved", &elsewhere, false, 1, ""},
      {"http://127.0.0.1:" + port + "/moved", &elsewhere, false, 1, ""},
      {"file:///etc/hostname", nullptr, false, 1, unsupported("file")},
      {"ftp://127.0.0.1:" + port + "/moved", nullptr, false, 1, unsupported("ftp")},
      {"dict://127.0.0.1:" + port + "/moved", nullptr, false, 1, unsupported("dict")},
      {"gopher://127.0.0.1:" + port + "/moved", nullptr, false, 1, unsupported("gopher")},
      // Redirects to itself for ever.
      {"/loop", nullptr, false, 11, "Maximum (10) redirects followed"},
  };
  for (const auto& c : cases) {
    location = c.location;
    const auto fromOrigin = origin.requestCount();
    const auto fromElsewhere = elsewhere.requestCount();
    auto res = runOrvel({"trust", "put", "--owner", "acme", "--file", trust},
                        clean({{"ORVEL_URL", origin.url("/")}, {"ORVEL_ADMIN_TOKEN", "tok"}}));
    ASSERT_EQ(origin.requestCount() - fromOrigin, c.atOrigin) << c.location;
    EXPECT_EQ(origin.requests()[fromOrigin].headers["authorization"], "Bearer tok") << c.location;
    if (c.lands == nullptr) {
      EXPECT_EQ(res.exitCode, 1) << c.location << ": " << res.out;
      EXPECT_EQ(res.err, "orvel: Put \"" + origin.url("/") +
                             "v1/admin/owners/acme/trust\": " + c.cause + "\n")
          << c.location;
      EXPECT_EQ(res.out, "") << c.location;
      EXPECT_EQ(elsewhere.requestCount(), fromElsewhere) << c.location;
      continue;
    }
    EXPECT_EQ(res.exitCode, 0) << c.location << ": " << res.err;
    EXPECT_EQ(res.out, "{\n  \"bindings\": 0,\n  \"ok\": true\n}\n") << c.location;
    const auto seen = c.lands->requests();
    ASSERT_FALSE(seen.empty()) << c.location;
    const FakeRequest& last = seen.back();
    EXPECT_EQ(last.target, "/moved") << c.location;
    EXPECT_EQ(last.method, "PUT") << c.location;
    EXPECT_EQ(last.body, "[]") << c.location;
    EXPECT_EQ(last.headers.count("authorization"), c.token ? 1u : 0u) << c.location;
    if (c.token) {
      EXPECT_EQ(last.headers.at("authorization"), "Bearer tok") << c.location;
    }
  }
}

TEST(ClientCommands, SlowServerHitsTheExchangeLimit) {
  Recorder slow;
  slow.reply = FakeReply{200, "{}", {}, std::chrono::seconds(40)};
  auto res = runOrvel({"run", "--owner", "a", "--measurement", "m"},
                      clean({{"ORVEL_URL", slow.server.url("/")}}), std::chrono::seconds(60));
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.err.find("timed out"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace orvel::test
