#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/process.hpp"

namespace orvel::test {
namespace {

const std::string kUsage =
    "orvel \xE2\x80\x94 owner-scoped active measurements\n"
    "\n"
    "Commands:\n"
    "  orvel serve\n"
    "  orvel measurement put --owner OWNER --id ID --file measurement.json\n"
    "  orvel trust put --owner OWNER --file trust.json\n"
    "  orvel run --owner OWNER --measurement ID\n"
    "  orvel report --owner OWNER --measurement ID [--days 7]\n"
    "  orvel ingest seo --owner OWNER --measurement ID --file pages.jsonl --expected N\n";

TEST(Cli, DispatchHelpVersionAndUnknownCommands) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"--help", "extra"}, 0, kUsage, ""},
      {{"-v"}, 0, "orvel 0.1.2\n", ""},
      {{"version", "serve", "--bogus"}, 0, "orvel 0.1.2\n", ""},
      {{"--version"}, 0, "orvel 0.1.2\n", ""},
      {{"-h"}, 2, kUsage, "unknown command -h\n"},
      {{"HELP"}, 2, kUsage, "unknown command HELP\n"},
      {{"frobnicate", "x"}, 2, kUsage, "unknown command frobnicate\n"},
      {{""}, 2, kUsage, "unknown command \n"},
  };
  for (const auto& c : cases) {
    auto r = runOrvel(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.exit) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(Cli, ServeFlagFailuresExitTwoWithSummaryOnStderr) {
  const struct {
    std::vector<std::string> args;
    std::string problem;  // empty for a help request
  } cases[] = {
      {{"serve", "-help"}, ""},
      {{"serve", "-h"}, ""},
      {{"serve", "--help"}, ""},
      {{"serve", "-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"serve", "-addr"}, "flag needs an argument: -addr\n"},
      {{"serve", "---data=x"}, "bad flag syntax: ---data=x\n"},
  };
  for (const auto& c : cases) {
    auto r = runOrvel(c.args, {{"ORVEL_ADDR", std::nullopt}, {"USER_DATA_DIR", std::nullopt}});
    EXPECT_EQ(r.exitCode, 2) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err.substr(0, c.problem.size()), c.problem) << r.err;
    EXPECT_NE(r.err.find("Usage of serve:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-addr"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default \":8090\")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default \"/data\")"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("orvel listening"), std::string::npos);
  }
}

TEST(Cli, ServeRefusesAnUnusableDataDirectory) {
  TempDir tmp;
  const std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "x";

  auto empty = runOrvel({"serve", "-data", ""});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err, "orvel: data directory is required\n");

  // The empty environment value falls back to /data, but the flag overrides it.
  auto envEmpty = runOrvel({"serve", "-data="}, {{"USER_DATA_DIR", ""}});
  EXPECT_EQ(envEmpty.err, "orvel: data directory is required\n");

  auto below = runOrvel({"serve", "-data", file + "/sub"});
  EXPECT_EQ(below.exitCode, 1);
  EXPECT_EQ(below.err.rfind("orvel: ", 0), 0u) << below.err;
  EXPECT_NE(below.err.find("not a directory"), std::string::npos) << below.err;
  EXPECT_EQ(below.err.find("orvel listening"), std::string::npos);
}

}  // namespace
}  // namespace orvel::test
