/*
 * Unit tests for cli::FlagSet, which defines typed flags that return references to their storage,
 * parses arguments up to the first non-flag word and keeps the rest in arguments(). A failed parse
 * returns an error whose message is also written to the set's output stream, followed by the usage
 * summary; a help request returns an error marked as help and writes only the summary. The Command
 * fixture defines one flag of each kind, and kUsage is the exact summary that set prints, shared
 * by the error and help tests.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::cli {
namespace {

using Args = std::vector<std::string>;

// A flag set with one flag of each kind, as a command would define it.
struct Command {
  std::ostringstream out;
  // The set keeps the stream it is given, so out must be declared before fs; the flag references
  // below point into fs.
  FlagSet fs{"test", out};
  std::string& addr = fs.stringFlag("addr", ":8090", "");
  std::string& data = fs.stringFlag("data", "", "data `directory`");
  std::int64_t& days = fs.int64Flag("days", 7, "days to cover");
  bool& v = fs.boolFlag("v", false, "verbose output");
};

// The summary lists flags by name; a backquoted word in the usage text replaces the type name, an
// empty string default is omitted, and a one-letter bool flag keeps its usage on the same line
// after a tab.
constexpr std::string_view kUsage =
    "Usage of test:\n"
    "  -addr string\n    \t (default \":8090\")\n"
    "  -data directory\n    \tdata directory\n"
    "  -days int\n    \tdays to cover (default 7)\n"
    "  -v\tverbose output\n";

std::string show(const Args& args) {
  // Brackets make empty arguments visible in the trace, e.g. {"", "-v"} shows as "[][-v]".
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(FlagSet, ParsesArgumentsUpToTheFirstNonFlag) {
  struct Case {
    Args args;
    std::string addr;
    std::int64_t days;
    bool v;
    Args rest;
  };
  const std::vector<Case> cases = {
      {{}, ":8090", 7, false, {}},
      {{"-addr", ":1"}, ":1", 7, false, {}},
      {{"--addr", ":1"}, ":1", 7, false, {}},
      {{"-addr=:1"}, ":1", 7, false, {}},
      {{"--addr=:1"}, ":1", 7, false, {}},
      {{"-addr=a=b"}, "a=b", 7, false, {}},
      {{"-addr="}, "", 7, false, {}},
      {{"-addr", ""}, "", 7, false, {}},
      // The next argument is the value whatever it looks like.
      {{"-addr", "-days"}, "-days", 7, false, {}},
      {{"-addr", "--"}, "--", 7, false, {}},
      {{"-days", "-5"}, ":8090", -5, false, {}},
      // A word that is not a flag ends parsing; later flags are left alone.
      {{"foo", "-addr", ":1"}, ":8090", 7, false, {"foo", "-addr", ":1"}},
      {{"-days", "3", "x", "-days", "4"}, ":8090", 3, false, {"x", "-days", "4"}},
      {{"-", "-addr", ":1"}, ":8090", 7, false, {"-", "-addr", ":1"}},
      {{"", "-v"}, ":8090", 7, false, {"", "-v"}},
      // "--" ends parsing and is consumed; only the first one.
      {{"--", "-addr", ":1"}, ":8090", 7, false, {"-addr", ":1"}},
      {{"-v", "--", "--", "x"}, ":8090", 7, true, {"--", "x"}},
      // A bool flag never takes the next argument.
      {{"-v"}, ":8090", 7, true, {}},
      {{"-v", "false"}, ":8090", 7, true, {"false"}},
      {{"--v=false", "-days", "1"}, ":8090", 1, false, {}},
      // The last of repeated flags wins.
      {{"-addr", ":1", "--addr=:2"}, ":2", 7, false, {}},
      {{"-v", "-v=0"}, ":8090", 7, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    Command cmd;
    ASSERT_TRUE(cmd.fs.parse(c.args));
    EXPECT_EQ(cmd.addr, c.addr);
    EXPECT_EQ(cmd.days, c.days);
    EXPECT_EQ(cmd.v, c.v);
    EXPECT_EQ(cmd.fs.arguments(), c.rest);
    // A successful parse writes nothing to the output stream.
    EXPECT_EQ(cmd.out.str(), "");
  }
}

TEST(FlagSet, ReadsIntegerLiterals) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // Accepted forms: an optional sign, 0x, 0o, 0b or a bare leading 0 for octal, and single
  // underscores between digits or after a prefix. The sign is applied before the range check, so
  // magnitude 2^63 fits only when negative.
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Command cmd;
    ASSERT_TRUE(cmd.fs.parse(Args{"-days", c.text}));
    EXPECT_EQ(cmd.days, c.want);
  }
}

TEST(FlagSet, RefusesBadIntegers) {
  struct Case {
    std::string text;
    std::string problem;
  };
  // "08" fails as octal, and "0x8000000000000000" is 2^63 with no minus sign, one above INT64_MAX,
  // so it is out of range.
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"+", "parse error"},
      {"+-1", "parse error"},
      {"0x", "parse error"},
      {"0xg", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"0_x1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Command cmd;
    const auto r = cmd.fs.parse(Args{"-days", c.text});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isHelp());
    const std::string line = "invalid value \"" + c.text + "\" for flag -days: " + c.problem;
    EXPECT_EQ(r.error().message, line);
    // A refused value prints its message line and then the full summary.
    EXPECT_EQ(cmd.out.str(), line + "\n" + std::string(kUsage));
    // A refused value does not mark the flag as set.
    EXPECT_FALSE(cmd.fs.isSet("days"));
  }
}

TEST(FlagSet, ReadsFloatsAndRefusesWhatIsNotOne) {
  struct Case {
    std::string text;
    double want;
    std::string problem;  // empty: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A hexadecimal mantissa needs a p exponent, underflow gives zero without error, and overflow is
  // an error.
  const std::vector<Case> cases = {
      {"99.5", 99.5, ""},
      {"+1", 1, ""},
      {"-0.25", -0.25, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e2", 100, ""},
      {"1E-2", 0.01, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""},
      {"0X1.8P1", 3, ""},
      {"Inf", inf, ""},
      {"-infinity", -inf, ""},
      {"1e-400", 0, ""},  // too small a magnitude is zero, not an error
      {"1e400", inf, "value out of range"},
      {"-1e400", -inf, "value out of range"},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"e5", 0, "parse error"},
      {".", 0, "parse error"},
      {"0x1", 0, "parse error"},  // a hexadecimal mantissa needs its exponent
      {"0b1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"+nan", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"97,5", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    FlagSet fs("report", out);
    double& pct = fs.float64Flag("pct", 50, "a `percent`");
    const auto r = fs.parse(Args{"--pct", c.text});
    // Checked before the result, because the variable takes the parsed value even when it is
    // refused: 0 after a parse error, plus or minus infinity after overflow, so the default 50 is
    // not kept.
    EXPECT_EQ(pct, c.want);
    if (c.problem.empty()) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(fs.isSet("pct"));
      continue;
    }
    ASSERT_FALSE(r);
    const std::string line = "invalid value \"" + c.text + "\" for flag -pct: " + c.problem;
    EXPECT_EQ(r.error().message, line);
    EXPECT_EQ(out.str(),
              line + "\nUsage of report:\n  -pct percent\n    \ta percent (default 50)\n");
  }
  std::ostringstream out;
  FlagSet fs("report", out);
  double& nan = fs.float64Flag("x", 0.5, "");
  // "NaN" is accepted after equals, although "+nan" is refused above.
  ASSERT_TRUE(fs.parse(Args{"-x=NaN"}));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(fs.lookup("x")->defaultText(), "0.5");
  ASSERT_TRUE(fs.parse(Args{"-x=1e21"}));
  // Large values print in exponent form, so 1e21 reads back as "1e+21".
  EXPECT_EQ(fs.lookup("x")->valueText(), "1e+21");
}

TEST(FlagSet, ReadsBoolValuesAfterEquals) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> good = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    Command cmd;
    // Starting from the opposite value shows that the parse really assigned it.
    cmd.v = !c.want;
    ASSERT_TRUE(cmd.fs.parse(Args{"-v=" + c.text}));
    EXPECT_EQ(cmd.v, c.want);
  }
  // Only the listed spellings count; mixed case such as "tRUE" and trailing space are refused.
  for (const std::string text : {"", "yes", "2", "tRUE", "true "}) {
    SCOPED_TRACE(text);
    Command cmd;
    const auto r = cmd.fs.parse(Args{"--v=" + text});
    ASSERT_FALSE(r);
    // Bool errors use a different wording, "for -v" rather than "for flag -v".
    EXPECT_EQ(r.error().message, "invalid boolean value \"" + text + "\" for -v: parse error");
  }
}

TEST(FlagSet, ReportsProblemsAndTheSummary) {
  struct Case {
    Args args;
    std::string problem;
  };
  // Unknown flags are named with one dash whatever was typed; three dashes or an empty name is bad
  // syntax. In quoted values, tab and byte 0xff are escaped as \t and \xff.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-addr", ":1", "-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-v", "--days"}, "flag needs an argument: -days"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-days", "x"}, "invalid value \"x\" for flag -days: parse error"},
      {{"-days", "a\tb\xff"}, "invalid value \"a\\tb\\xff\" for flag -days: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    Command cmd;
    const auto r = cmd.fs.parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isHelp());
    EXPECT_EQ(r.error().message, c.problem);
    EXPECT_EQ(cmd.out.str(), c.problem + "\n" + std::string(kUsage));
  }
}

TEST(FlagSet, AnswersHelpRequestsWithTheSummaryOnly) {
  // -h and -help count as help with either dash count and even with a value; the last case shows
  // parsing stops at -help before reaching the unknown -nope.
  for (const Args& args : std::vector<Args>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-h=1"}, {"-addr", ":1", "-help", "-nope"}}) {
    SCOPED_TRACE(show(args));
    Command cmd;
    const auto r = cmd.fs.parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isHelp());
    EXPECT_EQ(cmd.out.str(), kUsage);
  }
}

TEST(FlagSet, DefinedHelpFlagsAreOrdinaryFlags) {
  std::ostringstream out;
  FlagSet fs("x", out);
  // Defining "help" makes -help an ordinary bool, while the undefined -h still asks for help.
  bool& help = fs.boolFlag("help", false, "");
  ASSERT_TRUE(fs.parse(Args{"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
  // Only the defined name is taken over.
  const auto r = fs.parse(Args{"-h"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isHelp());
}

TEST(FlagSet, SummaryLayout) {
  std::ostringstream out;
  // With an empty set name the heading is just "Usage:".
  FlagSet fs("", out);
  fs.boolFlag("x", true, "one letter");
  fs.boolFlag("verbose", false, "more output");
  fs.int64Flag("n", 0, "count");
  fs.stringFlag("q", "a\"b", "first line\nsecond line");
  fs.stringFlag("k", "", "a `key` and `more`");
  fs.printUsage();
  // Only the first backquoted pair becomes the value name; later backquotes stay. Each usage line
  // is indented, a string default is quoted with its quote escaped, a true bool default is shown,
  // and zero or false defaults are not.
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -k key\n    \ta key and `more`\n"
            "  -n int\n    \tcount\n"
            "  -q string\n    \tfirst line\n    \tsecond line (default \"a\\\"b\")\n"
            "  -verbose\n    \tmore output\n"
            "  -x\tone letter (default true)\n");
}

TEST(FlagSet, TracksWhichFlagsWereSet) {
  Command cmd;
  // -v=false counts as set although it equals the default, and the repeated -days keeps its last
  // value.
  ASSERT_TRUE(cmd.fs.parse(Args{"-v=false", "-days", "7", "-days=8"}));
  EXPECT_TRUE(cmd.fs.isSet("days"));
  EXPECT_TRUE(cmd.fs.isSet("v"));
  EXPECT_FALSE(cmd.fs.isSet("addr"));
  EXPECT_FALSE(cmd.fs.isSet("nope"));
  std::vector<std::string> visited;
  cmd.fs.visit([&](const Flag& f) { visited.push_back(f.name() + "=" + f.valueText()); });
  // visit reaches only set flags, in name order, with their current values.
  EXPECT_EQ(visited, (Args{"days=8", "v=false"}));

  ASSERT_NE(cmd.fs.lookup("addr"), nullptr);
  EXPECT_EQ(cmd.fs.lookup("addr")->defaultText(), ":8090");
  EXPECT_EQ(cmd.fs.lookup("days")->defaultText(), "7");

  // A flag whose value was refused does not count as set.
  Command bad;
  // Parsing stops at the refused -days value; the -addr before it has already been applied and
  // stays set.
  ASSERT_FALSE(bad.fs.parse(Args{"-addr", ":1", "-days", "x"}));
  EXPECT_TRUE(bad.fs.isSet("addr"));
  EXPECT_FALSE(bad.fs.isSet("days"));
}

TEST(FlagSet, BindsCallerVariablesAndSurvivesMoves) {
  struct Settings {
    std::string owner = "unset";
    std::int64_t expected = -1;
    bool dry = true;
  } s;
  std::ostringstream out;
  // The Var forms bind caller variables and write the default into them at definition, before any
  // parse.
  FlagSet first("ingest seo", out);
  first.stringVar(s.owner, "owner", "", "");
  first.int64Var(s.expected, "expected", 0, "");
  first.boolVar(s.dry, "dry", false, "");
  std::int64_t& level = first.int64Flag("level", 1, "");
  // Defining a flag puts its default in place.
  EXPECT_EQ(s.owner, "");
  EXPECT_EQ(s.expected, 0);
  EXPECT_FALSE(s.dry);

  // The moved-to set still writes through the caller bindings and the reference returned by
  // int64Flag.
  FlagSet fs = std::move(first);
  ASSERT_TRUE(fs.parse(
      Args{"--owner", "a", "--expected", "-1", "-dry", "-level", "3", "put", "-level", "4"}));
  EXPECT_EQ(s.owner, "a");
  EXPECT_EQ(s.expected, -1);
  EXPECT_TRUE(s.dry);
  EXPECT_EQ(level, 3);

  // The rest can be parsed again by the same set.
  ASSERT_TRUE(fs.parse(std::span(fs.arguments()).subspan(1)));
  EXPECT_EQ(level, 4);
  EXPECT_TRUE(fs.arguments().empty());
}

TEST(FlagSetDeathTest, RefusesBadDefinitions) {
  // The threadsafe style re-runs the test binary for each death check, so the dying definition
  // runs in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto define = [](std::string_view name) {
    std::ostringstream out;
    FlagSet fs("cmd", out);
    fs.stringFlag("addr", "", "");
    fs.int64Flag(name, 0, "");
  };
  // Redefining a name aborts with a message prefixed by the set's name.
  EXPECT_DEATH(define("addr"), "cmd flag redefined: addr");
  EXPECT_DEATH(define("-x"), "flag \"-x\" begins with -");
  EXPECT_DEATH(define("a=b"), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace orvel::cli
