/*
 * Tests for the HTTP routing layer and the request helpers beside it. Each test builds a Router,
 * Request or Response directly and checks the result, so no server is started. Matching is checked
 * on method, exact path segments, percent-decoding of captured values, and the methods a path
 * would accept when the method is wrong. Dispatch is checked for the mayWait flag it sets on the
 * request. The rest covers Bearer token parsing, body decoding under a size limit, JSON error
 * bodies and the scheduler's interval clamp.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "server/api.hpp"
#include "server/server.hpp"

namespace orvel::server {
namespace {

// A handler that finishes at once with a default Response. These tests only check whether a
// handler was found, never what it returns.
Handler noop() {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return Response{}; };
}

// One route for each pattern shape used below: a fixed path, one or two {name} captures, and
// captures followed by more fixed segments. /health is registered for GET only, so the table can
// show HEAD being accepted and the Allow list on a miss.
Router apiRouter() {
  Router r;
  r.handle("GET", "/health", noop());
  r.handle("PUT", "/v1/admin/owners/{owner}/measurements/{id}", noop());
  r.handle("PUT", "/v1/admin/owners/{owner}/trust", noop());
  r.handle("POST", "/v1/admin/owners/{owner}/measurements/{id}/run", noop());
  r.handle("GET", "/v1/owners/{owner}/measurements", noop());
  r.handle("GET", "/v1/owners/{owner}/measurements/{id}/report", noop());
  return r;
}

TEST(Router, MatchesMethodAndPattern) {
  const Router r = apiRouter();
  // Expected outcomes. HEAD is served by a GET route. A trailing slash or an empty segment misses.
  // %2F decodes to a slash inside a single captured value instead of splitting the path. A
  // malformed escape such as %zz or %4 makes the whole path miss rather than being kept as literal
  // text. An empty allow on a miss means no pattern matched at all.
  const struct {
    const char* method;
    const char* path;
    bool handled;
    std::string allow;  // joined, when not handled
    std::string owner, id;
  } cases[] = {
      {"GET", "/health", true, "", "", ""},
      {"HEAD", "/health", true, "", "", ""},
      {"POST", "/health", false, "GET,HEAD", "", ""},
      {"GET", "/nothing", false, "", "", ""},
      {"GET", "/health/", false, "", "", ""},
      {"PUT", "/v1/admin/owners/acme/measurements/home", true, "", "acme", "home"},
      {"GET", "/v1/admin/owners/acme/measurements/home", false, "PUT", "", ""},
      {"GET", "/v1/owners/acme/measurements", true, "", "acme", ""},
      {"GET", "/v1/owners/acme/measurements/", false, "", "", ""},
      {"GET", "/v1/owners//measurements", false, "", "", ""},
      {"GET", "/v1/owners/a%2Fb/measurements/x%20y/report", true, "", "a/b", "x y"},
      {"GET", "/v1/owners/%41cme/measurements", true, "", "Acme", ""},
      {"GET", "/v1/owners/%zz/measurements", false, "", "", ""},
      {"GET", "/v1/owners/%4/measurements", false, "", "", ""},
      {"DELETE", "/v1/admin/owners/acme/trust", false, "PUT", "", ""},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.handler != nullptr, c.handled) << c.method << " " << c.path;
    if (c.handled) {
      // A capture the pattern does not declare reads as empty, so rows for /health or the
      // owner-only route compare against "".
      auto get = [&](const char* k) { return m.values.count(k) ? m.values.at(k) : std::string(); };
      EXPECT_EQ(get("owner"), c.owner) << c.path;
      EXPECT_EQ(get("id"), c.id) << c.path;
    } else {
      std::string allow;
      // Joins m.allow in the order the router gives it. For example, POST /health yields GET then
      // HEAD, which compares as "GET,HEAD", so that order is part of what is checked.
      for (const auto& a : m.allow) allow += (allow.empty() ? "" : ",") + a;
      EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
    }
  }
}

// Dispatch tells, before the handler runs, whether the server must watch for the client
// going away: not for a route that never waits, nor for a refusal.
TEST(Router, DispatchTellsWhetherTheHandlerMayWait) {
  Router r;
  // Only /health is marked Waits::Never; the second route keeps the default, which the table
  // expects to report that it may wait.
  r.handle("GET", "/health", noop(), Waits::Never);
  r.handle("GET", "/v1/owners/{owner}/measurements", noop());
  const struct {
    const char* method;
    const char* path;
    bool mayWait;
  } cases[] = {
      {"GET", "/health", false},
      {"HEAD", "/health", false},
      {"GET", "/v1/owners/acme/measurements", true},
      {"POST", "/health", false},
      {"GET", "/nothing", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    // The returned awaitable is never run, so req.mayWait must already be set by dispatch itself.
    // A refused method or an unknown path leaves it false.
    auto answer = r.dispatch(req);
    EXPECT_EQ(req.mayWait, c.mayWait) << c.method << " " << c.path;
  }
}

TEST(Api, BearerToken) {
  // The scheme must be exactly "Bearer" in that letter case, followed by white space. Spaces and
  // tabs around the token are trimmed but inner ones kept ("a b"). A scheme with nothing after it
  // gives an empty token, the same as no header.
  const struct {
    const char* header;  // nullptr: no header
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"Bearer abc", "abc"},
      {"Bearer   abc  ", "abc"},
      {"Bearer \tabc\t", "abc"},
      {"bearer abc", ""},
      {"Bearer ", ""},
      {"Bearer      ", ""},
      {"Bearer", ""},
      {"Basic abc", ""},
      {"Bearer a b", "a b"},
  };
  for (const auto& c : cases) {
    Request req;
    // The lookup answers only for Authorization and returns an empty view otherwise, which stands
    // for an absent header when c.header is null.
    req.headerLookup = [&](std::string_view name) -> std::string_view {
      if (c.header && name == "Authorization") return c.header;
      return {};
    };
    EXPECT_EQ(bearer(req), c.want) << (c.header ? c.header : "(none)");
  }
}

TEST(Api, DecodeReadsTheFirstValueWithinTheLimit) {
  model::Measurement m;
  Request req;
  // Unknown members are ignored, and text after the first complete JSON value is not examined.
  req.body = R"({"name":"x","unknown":1} and then anything)";
  ASSERT_TRUE(decode(req, m));
  EXPECT_EQ(m.Name, "x");

  // Refused: an empty or blank body, a value cut off, a string where intervalSeconds needs a
  // number, and an array where an object is expected.
  for (const char* bad : {"", "   ", "{\"name\":", "{\"intervalSeconds\":\"60\"}", "[1]"}) {
    Request r;
    r.body = bad;
    model::Measurement out;
    EXPECT_FALSE(decode(r, out)) << bad;
  }

  // A complete value inside the first 16 MiB decodes even when more follows; one that
  // is still open at the limit does not.
  Request big;
  // The object closes after 12 bytes, so the kMaxBodyBytes of padding after it lies past the limit
  // and never matters.
  big.body = R"({"name":"x"})" + std::string(kMaxBodyBytes, ' ');
  model::Measurement fits;
  EXPECT_TRUE(decode(big, fits));
  Request cut;
  // The string opens at byte 9 and its closing quote sits kMaxBodyBytes later, beyond the limit.
  // Decoding fails although the whole body would be valid JSON.
  cut.body = R"({"name":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  model::Measurement open;
  EXPECT_FALSE(decode(cut, open));
}

TEST(Api, ErrorBodyEscapesMarkup) {
  Response res;
  writeError(res, 400, "bad <input> & more");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.contentType, "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
}

TEST(Scheduler, IntervalHasAOneMinuteFloor) {
  using std::chrono::seconds;
  // Values below 60 s, zero and negatives included, rise to 60 s. Values above 3153600000 s fall
  // to it. That maximum is 3.1536e18 ns, which fits an int64 nanosecond count; int64 max seconds
  // would not.
  const struct {
    std::int64_t in;
    std::chrono::nanoseconds want;
  } cases[] = {{-5, seconds(60)},
               {0, seconds(60)},
               {59, seconds(60)},
               {60, seconds(60)},
               {900, seconds(900)},
               {3600, seconds(3600)},
               {3153600000, seconds(3153600000)},  // a century, the longest kept
               {9999999999, seconds(3153600000)},
               {std::numeric_limits<std::int64_t>::max(), seconds(3153600000)}};
  for (const auto& c : cases) EXPECT_EQ(schedulerInterval(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvel::server
