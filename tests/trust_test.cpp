// The trust decision over an owner's bindings, and the admin-token comparison.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.hpp"

namespace orvel::auth {
namespace {

constexpr const char* kScope = "orvel:reports:read";

WorkloadClaims job() {
  WorkloadClaims c;
  c.Issuer = "https://jobs.example";
  c.Owner = "platform-team";
  c.Project = "shop";
  c.AssemblyLineID = "main";
  c.StationID = "deploy";
  c.Scopes = {"orvel:measurements:read", kScope};
  return c;
}

model::TrustBinding binding() {
  model::TrustBinding b;
  b.ID = "b1";
  b.Issuer = "https://jobs.example";
  b.ProjectOwner = "platform-team";
  b.Project = "shop";
  b.AssemblyLineIDs = std::vector<std::string>{"release", "main"};
  b.MeasurementIDs = std::vector<std::string>{"home", "checkout"};
  b.Scopes = std::vector<std::string>{kScope};
  return b;
}

template <class F>
model::TrustBinding changed(F&& change) {
  auto b = binding();
  change(b);
  return b;
}

// The path owner is "acme" throughout while the job's owner is "platform-team": the path
// owner is matched against nothing.
TEST(Authorize, DecidesByTheFirstBindingThatMatchesEveryTest) {
  const std::string refused = "workload is not trusted for owner acme measurement home";
  using B = model::TrustBinding;
  const struct {
    const char* name;
    std::vector<B> bindings;
    WorkloadClaims claims;
    std::string want;  // empty: admitted
  } cases[] = {
      {"matching binding", {binding()}, job(), ""},
      {"binding issuer with a trailing slash",
       {changed([](B& b) { b.Issuer = "https://jobs.example/"; })},
       job(),
       ""},
      {"token issuer with trailing slashes",
       {binding()},
       [] {
         auto c = job();
         c.Issuer += "//";
         return c;
       }(),
       ""},
      {"other issuer",
       {changed([](B& b) { b.Issuer = "https://jobs.example/x"; })},
       job(),
       refused},
      {"other project owner",
       {changed([](B& b) { b.ProjectOwner = "Platform-team"; })},
       job(),
       refused},
      {"other project", {changed([](B& b) { b.Project = "blog"; })}, job(), refused},
      {"assembly line not listed",
       {changed([](B& b) { b.AssemblyLineIDs = std::vector<std::string>{"release"}; })},
       job(),
       refused},
      {"no assembly lines",
       {changed([](B& b) { b.AssemblyLineIDs = std::vector<std::string>{}; })},
       job(),
       refused},
      {"assembly lines absent", {changed([](B& b) { b.AssemblyLineIDs.reset(); })}, job(), refused},
      {"measurement not listed",
       {changed([](B& b) { b.MeasurementIDs = std::vector<std::string>{"checkout"}; })},
       job(),
       refused},
      {"binding lacks the scope",
       {changed([](B& b) { b.Scopes = std::vector<std::string>{"orvel:measurements:read"}; })},
       job(),
       refused},
      {"station listed",
       {changed([](B& b) {
         b.StationIDs = std::vector<std::string>{"build", "deploy"};
       })},
       job(),
       ""},
      {"station not listed",
       {changed([](B& b) { b.StationIDs = std::vector<std::string>{"build"}; })},
       job(),
       refused},
      {"no stations admit a token without one",
       {binding()},
       [] {
         auto c = job();
         c.StationID.clear();
         return c;
       }(),
       ""},
      {"first fails on project, second matches",
       {changed([](B& b) { b.Project = "blog"; }), binding()},
       job(),
       ""},
      {"no bindings", {}, job(), refused},
      {"token lacks the scope, no bindings",
       {},
       [] {
         auto c = job();
         c.Scopes = {"orvel:measurements:read"};
         return c;
       }(),
       "token lacks required scope"},
      {"token lacks the scope, binding matches",
       {binding()},
       [] {
         auto c = job();
         c.Scopes.clear();
         return c;
       }(),
       "token lacks required scope"},
      {"scope differs in case",
       {binding()},
       [] {
         auto c = job();
         c.Scopes = {"orvel:Reports:read"};
         return c;
       }(),
       "token lacks required scope"},
  };
  for (const auto& c : cases) {
    auto st = Authorize("acme", "home", kScope, c.bindings, c.claims);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
    }
  }
}

TEST(Authorize, NamesThePathOwnerAndMeasurementAsPlainText) {
  auto st = Authorize("a\"b", "m 1", kScope, {}, job());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "workload is not trusted for owner a\"b measurement m 1");
}

TEST(ConstantTimeEqual, IsTrueOnlyForTheSameBytesOfTheSameLength) {
  const std::string secret = "s3cret-admin-token";
  const struct {
    std::string presented;
    bool want;
  } cases[] = {
      {"s3cret-admin-token", true},
      {"s3cret-admin-tokeN", false},
      {"S3cret-admin-token", false},
      {"s3cret-admin-toke", false},
      {"s3cret-admin-token!", false},
      {std::string("s3cret-admin-token\0", 19), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.presented, secret), c.want) << c.presented;
  }
  EXPECT_FALSE(constantTimeEqual("x", ""));
}

}  // namespace
}  // namespace orvel::auth
