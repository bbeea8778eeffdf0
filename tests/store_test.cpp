/*
 * Tests for the file-based store. Definitions, trust bindings and batches live as indented JSON
 * files under owners/<owner>/measurements/<id>; observations are JSON lines in per-UTC-day .jsonl
 * logs. The StoreTest fixture gives each test a fresh data directory under /tmp with umask 022, so
 * modes compare exactly: 0755 for directories, 0600 for files. Coverage includes name rules,
 * writes through a .tmp file and rename, error texts and the NotExist kind, and concurrent writers
 * and appenders. It also covers torn log ends left by crashes or full disks, windowed and parallel
 * reading of logs, and agreement of the fast and strict log-line readers.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/log_line.hpp"
#include "store/log_scan.hpp"
#include "util/timefmt.hpp"

namespace orvel::store {
namespace {

namespace fs = std::filesystem;
using model::Batch;
using model::Measurement;
using model::Observation;
using model::Target;
using model::TrustBinding;

// Builds an Instant from a millisecond count, the unit of Observation::TimestampMs, so read
// windows and record timestamps compare directly.
Instant atMs(std::int64_t ms) {
  return Instant(std::chrono::milliseconds(ms));
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error, which the polling reader in the concurrent-write test relies on.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so tests can plant files deep in a tree the store has not
// built yet. An existing file is truncated.
void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Splits on line feeds without keeping them. A final piece with no line feed is kept, but a
// trailing line feed adds no empty entry: both "a\nb" and "a\nb\n" give {a, b}. An empty line in
// the middle stays as "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Masks st_mode with 07777 so the result compares with octal literals such as 0600. A failed stat
// is reported as a test failure, and the zeroed struct then yields 0.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A definition PutMeasurement accepts, with two distinctly named targets on public hostnames.
// Tests change one field of it at a time to reach a single check.
Measurement sampleMeasurement(std::string owner = "acme", std::string id = "home") {
  Measurement m;
  m.Owner = std::move(owner);
  m.ID = std::move(id);
  m.Name = "Home page";
  m.Enabled = true;
  m.IntervalSeconds = 300;
  m.Targets = std::vector<Target>{{"front", "https://www.example.com/", "page"},
                                  {"api", "https://api.example.com/health", ""}};
  return m;
}

// A complete observation in which only the timestamp and target vary. A timestamp of 0 counts as
// unset, and the store stamps it.
Observation sampleObservation(std::int64_t ts, std::string targetID = "front") {
  Observation o;
  o.TimestampMs = ts;
  o.Source = "orvel";
  o.TargetID = std::move(targetID);
  o.URL = "https://www.example.com/";
  o.Status = 200;
  o.TTFBMs = 42;
  o.Headers = {{"server", "nginx"}};
  return o;
}

// A scratch data directory under /tmp with the usual file-creation mask, so permission
// bits can be checked exactly.
class StoreTest : public ::testing::Test {
 protected:
  // The umask is set before anything is created, so new directories come out as 0777 & ~022 = 0755
  // and files as written by the store. mkdtemp rewrites the XXXXXX in place, which is why tmpl is
  // a writable array.
  void SetUp() override {
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/orvel-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/data";
    // root_ does not exist yet, so Store::New has to create it.
    auto s = Store::New(root_);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // The store is emplaced from the result of Store::New once the scratch directory exists.
    store_.emplace(std::move(*s));
  }
  // The error_code overload keeps a removal failure from throwing, so the umask is restored in
  // every case.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
    ::umask(oldMask_);
  }

  const Store& store() const { return *store_; }
  // Spells out the layout by hand instead of calling Store::measurementDir, so tests check the
  // expected paths independently of the store.
  std::string mdir(std::string_view owner = "acme", std::string_view id = "home") const {
    return root_ + "/owners/" + std::string(owner) + "/measurements/" + std::string(id);
  }
  // Logs of acme/home only. day is the file stem: normally a UTC date, but any text for tests that
  // plant oddly named logs.
  std::string logPath(std::string_view day) const {
    return mdir() + "/observations/" + std::string(day) + ".jsonl";
  }

  mode_t oldMask_ = 0;
  std::string tmp_;
  std::string root_;
  std::optional<Store> store_;
};

// ---- names

struct SegmentCase {
  std::string value;
  bool valid;
};

class SegmentRule : public ::testing::TestWithParam<SegmentCase> {};

// validSegment and checkSegment must agree on every value. The cases show the rule: 1 to 128
// characters of ASCII letters, digits, '.', '_' and '-', starting with a letter or digit. So
// "x..y" and "a-" pass, while ".", "..", "_x" and 129 characters fail. Non-ASCII bytes, spaces,
// slashes, backslashes, colons, tildes, line feeds at either end and an embedded NUL byte also
// fail.
TEST_P(SegmentRule, MatchesTheRule) {
  const auto& c = GetParam();
  EXPECT_EQ(validSegment(c.value), c.valid) << '"' << c.value << '"';
  EXPECT_EQ(checkSegment(c.value, "owner").has_value(), c.valid);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, SegmentRule, ::testing::Values(
    SegmentCase{"a", true},
    SegmentCase{"Z", true},
    SegmentCase{"9", true},
    SegmentCase{"a.b", true},
    SegmentCase{"A_1-2", true},
    SegmentCase{"x..y", true},
    SegmentCase{"a-", true},
    SegmentCase{"1.json", true},
    SegmentCase{std::string(128, 'a'), true},
    SegmentCase{"a" + std::string(127, '_'), true},
    SegmentCase{std::string(129, 'a'), false},
    SegmentCase{"", false},
    SegmentCase{".x", false},
    SegmentCase{"-x", false},
    SegmentCase{"_x", false},
    SegmentCase{".", false},
    SegmentCase{"..", false},
    SegmentCase{"a b", false},
    SegmentCase{"a/b", false},
    SegmentCase{"a\\b", false},
    SegmentCase{"caf\xc3\xa9", false},
    SegmentCase{"abc\n", false},
    SegmentCase{"\nabc", false},
    SegmentCase{std::string("a\0b", 3), false},
    SegmentCase{"a:b", false},
    SegmentCase{"a~b", false}));
// clang-format on

TEST(CheckSegment, MessageQuotesTheValue) {
  struct Case {
    std::string value, label, want;
  };
  // The message is "invalid <label>" followed by the value in quotes, with control characters and
  // quotes escaped. A trailing line feed shows as \n and an inner quote as \", so the value stays
  // on one line.
  const Case cases[] = {
      {"a/b", "owner", R"(invalid owner "a/b")"},
      {"", "owner", R"(invalid owner "")"},
      {".x", "measurement id", R"(invalid measurement id ".x")"},
      {"abc\n", "batch id", R"(invalid batch id "abc\n")"},
      {"x y", "target id", R"(invalid target id "x y")"},
      {"say \"hi\"", "owner", R"(invalid owner "say \"hi\"")"},
  };
  for (const auto& c : cases) {
    const Status st = checkSegment(c.value, c.label);
    ASSERT_FALSE(st.has_value()) << c.value;
    EXPECT_EQ(st.error().message, c.want);
  }
}

// ---- root and paths

TEST_F(StoreTest, NewRequiresAPath) {
  // An empty path is refused with a fixed message.
  const auto s = Store::New("");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "data directory is required");
}

// Missing parents are created as with mkdir -p, each 0755 under the fixture's umask. Calling New
// again on the now existing directory also succeeds.
TEST_F(StoreTest, NewCreatesMissingParentsAndAcceptsExisting) {
  const std::string nested = tmp_ + "/a/b/c";
  const auto s = Store::New(nested);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->root(), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(permissions(tmp_ + "/a"), 0755u);
  EXPECT_EQ(permissions(nested), 0755u);
  EXPECT_TRUE(Store::New(nested).has_value());
}

// The error names the component that is a file, not the path requested: asking for <tmp>/file/data
// reports "mkdir <tmp>/file: not a directory".
TEST_F(StoreTest, NewBelowARegularFileFails) {
  writeText(tmp_ + "/file", "x");
  const auto s = Store::New(tmp_ + "/file/data");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "mkdir " + tmp_ + "/file: not a directory");
}

// Owner is checked before id, so with both invalid only the owner error appears. The last check
// shows that measurementDir only computes a path and creates no directory.
TEST_F(StoreTest, MeasurementDirJoinsAndChecksOwnerFirst) {
  EXPECT_EQ(store().measurementDir("acme", "home").value(), mdir());
  const auto both = store().measurementDir("a/b", "../x");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, R"(invalid owner "a/b")");
  const auto id = store().measurementDir("acme", "..");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, R"(invalid measurement id "..")");
  EXPECT_FALSE(fs::exists(root_ + "/owners")) << "measurementDir must not create anything";
}

// ---- atomic files

TEST_F(StoreTest, WriteJSONWritesIndentedFileAtomically) {
  const std::string path = root_ + "/x/y/file.json";
  const Measurement m = sampleMeasurement();
  // Intermediate directories x and y do not exist beforehand; writeJSON creates them with 0755.
  ASSERT_TRUE(writeJSON(path, m).has_value());

  // The file is the indented encoding plus exactly one line feed, with mode 0600. After success no
  // .tmp sibling remains.
  const std::string text = readText(path);
  EXPECT_EQ(text, model::encode(m, json::Style::Indented) + "\n");
  EXPECT_TRUE(text.starts_with("{\n  \"owner\": \"acme\",\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(root_ + "/x"), 0755u);
  EXPECT_EQ(permissions(root_ + "/x/y"), 0755u);

  // Both sides are re-encoded compactly, so the round trip compares content without depending on
  // indentation.
  Measurement back;
  ASSERT_TRUE(readJSON(path, back).has_value());
  EXPECT_EQ(model::encode(back), model::encode(m));
}

TEST_F(StoreTest, FailedWriteKeepsFormerContent) {
  const std::string path = root_ + "/keep.json";
  ASSERT_TRUE(writeJSON(path, sampleMeasurement()).has_value());
  const std::string before = readText(path);

  // The temporary name is taken by a directory: the write fails before touching path.
  fs::create_directories(path + ".tmp/sub");
  Measurement other = sampleMeasurement();
  other.Name = "changed";
  const Status st = writeJSON(path, other);
  ASSERT_FALSE(st.has_value());
  // The failure names the .tmp path, which shows the temporary file is opened before the target is
  // touched. That is why the old content survives unchanged.
  EXPECT_EQ(st.error().message, "open " + path + ".tmp: is a directory");
  EXPECT_EQ(readText(path), before);
}

TEST_F(StoreTest, FailedRenameLeavesTargetAsItWas) {
  const std::string path = root_ + "/target.json";
  // path becomes a non-empty directory. The .tmp file can be written, but renaming it onto path
  // must fail.
  writeText(path + "/inner", "former");
  const Status st = writeJSON(path, sampleMeasurement());
  ASSERT_FALSE(st.has_value());
  // The error begins with "rename <tmp> <path>: "; the text after it comes from the system and is
  // not compared.
  EXPECT_TRUE(st.error().message.starts_with("rename " + path + ".tmp " + path + ": "))
      << st.error().message;
  EXPECT_EQ(readText(path + "/inner"), "former");
  EXPECT_FALSE(fs::exists(path + ".tmp")) << "a temporary file that will not be renamed goes";
}

TEST_F(StoreTest, ConcurrentWritesOfOnePathNeverMix) {
  const std::string path = root_ + "/shared.json";
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  // Writers with bodies of very different sizes: a mixed-up temporary file would show
  // as a truncated or doubled document.
  std::vector<std::string> expected;
  std::vector<Measurement> bodies;
  for (int w = 0; w < kWriters; ++w) {
    Measurement m = sampleMeasurement();
    m.Name = "writer " + std::to_string(w);
    // Writer w adds w*40 extra targets, so bodies range from 2 to 202 targets. Bytes of two
    // writers mixed in one file cannot equal any single expected text.
    for (int t = 0; t < w * 40; ++t) {
      m.Targets->push_back(
          {"t" + std::to_string(t), "https://example.com/" + std::to_string(t), ""});
    }
    expected.push_back(model::encode(m, json::Style::Indented) + "\n");
    bodies.push_back(std::move(m));
  }
  // Holds the exact file text each writer produces: the indented encoding plus a line feed, the
  // same form writeJSON is shown to write.
  const std::set<std::string> valid(expected.begin(), expected.end());

  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // Polls the file while writers run. An empty read before the first write completes is allowed,
  // but any non-empty text must be exactly one writer's document.
  std::thread reader([&] {
    while (!done) {
      const std::string text = readText(path);
      if (!text.empty() && !valid.contains(text)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // All writers use the same target, and so the same path + ".tmp" name. The store must keep
        // their temporary files from overlapping, or failures or bad reads would appear here.
        if (!writeJSON(path, bodies[static_cast<std::size_t>(w)])) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badReads, 0);
  // The final content is whichever writer renamed last, which is still one whole document.
  EXPECT_TRUE(valid.contains(readText(path)));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(StoreTest, ReadJSONTellsMissingFilesApart) {
  Measurement m;
  const Status missing = readJSON(root_ + "/nope.json", m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
  // Both an absent file and an absent parent directory are NotExist, with a message in the form
  // "open <path>: no such file or directory".
  EXPECT_EQ(missing.error().message, "open " + root_ + "/nope.json: no such file or directory");

  const Status missingDir = readJSON(root_ + "/no/dir/file.json", m);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(missingDir.error().is(ErrorKind::NotExist));

  // Unlike the API's decode, readJSON refuses anything after the first value. That failure is not
  // NotExist, while white space around a single value is accepted.
  writeText(root_ + "/two.json", "{} {}");
  const Status two = readJSON(root_ + "/two.json", m);
  ASSERT_FALSE(two.has_value());
  EXPECT_FALSE(two.error().is(ErrorKind::NotExist));

  writeText(root_ + "/spaced.json", "\n {\"name\": \"x\"} \n");
  ASSERT_TRUE(readJSON(root_ + "/spaced.json", m).has_value());
  EXPECT_EQ(m.Name, "x");
}

// ---- measurements

TEST_F(StoreTest, PutMeasurementRefusesBadDefinitions) {
  // Copies the sample and applies one change, keeping every other field valid so only the intended
  // check can fire.
  auto with = [](auto change) {
    Measurement m = sampleMeasurement();
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    Measurement m;
    std::string want;
  };
  const Case cases[] = {
      {"owner", with([](Measurement& m) { m.Owner = "a/b"; }), R"(invalid owner "a/b")"},
      {"owner before name", with([](Measurement& m) {
         m.Owner = "";
         m.Name = "";
       }),
       R"(invalid owner "")"},
      {"id", with([](Measurement& m) { m.ID = ".home"; }), R"(invalid measurement id ".home")"},
      {"name before targets", with([](Measurement& m) {
         m.Name = "";
         m.Targets.reset();
       }),
       "measurement name is required"},
      {"no targets", with([](Measurement& m) { m.Targets = std::vector<Target>{}; }),
       "at least one target is required"},
      {"null targets", with([](Measurement& m) { m.Targets.reset(); }),
       "at least one target is required"},
      {"target id", with([](Measurement& m) { (*m.Targets)[1].ID = "x y"; }),
       R"(invalid target id "x y")"},
      {"duplicate", with([](Measurement& m) { (*m.Targets)[1].ID = "front"; }),
       R"(duplicate target id "front")"},
      {"duplicate before url", with([](Measurement& m) {
         m.Targets->push_back({"front", "http://localhost/", ""});
       }),
       R"(duplicate target id "front")"},
      {"second url", with([](Measurement& m) { (*m.Targets)[1].URL = "http://localhost:8080/"; }),
       "target api: localhost targets are not allowed"},
      {"private url", with([](Measurement& m) { (*m.Targets)[0].URL = "http://10.0.0.1/"; }),
       "target front: private or local IP targets are not allowed"},
  };
  for (const auto& c : cases) {
    const Status st = store().PutMeasurement(c.m);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/owners")) << "a refused upload must write nothing";
}

TEST_F(StoreTest, PutMeasurementDefaultsTheInterval) {
  // Zero and negative intervals are stored as 900. Positive values, even 1, are kept as given, so
  // the store does not apply the scheduler's 60 s floor.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 900}, {-5, 900}, {1, 1}, {86400, 86400}};
  for (const auto& [given, stored] : cases) {
    Measurement m = sampleMeasurement();
    m.IntervalSeconds = given;
    ASSERT_TRUE(store().PutMeasurement(m).has_value());
    const auto back = store().GetMeasurement("acme", "home");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->IntervalSeconds, stored) << given;
  }
}

TEST_F(StoreTest, PutMeasurementStoresAsReceivedAndReplaces) {
  Measurement m = sampleMeasurement();
  ASSERT_TRUE(store().PutMeasurement(m).has_value());
  const std::string path = mdir() + "/measurement.json";
  const std::string text = readText(path);
  // The file holds the definition as sent, re-encoded indented. A field the sample leaves empty is
  // written out with an empty value, not dropped.
  EXPECT_EQ(text, model::encode(m, json::Style::Indented) + "\n");
  EXPECT_NE(text.find("\"kind\": \"\""), std::string::npos);
  EXPECT_EQ(permissions(path), 0600u);
  // Every directory from the owners level down to the measurement is created with 0755.
  for (const std::string& dir :
       {root_ + "/owners", root_ + "/owners/acme", root_ + "/owners/acme/measurements", mdir()}) {
    EXPECT_EQ(permissions(dir), 0755u) << dir;
  }

  // A second put replaces the whole definition. The dropped target does not survive, and nothing
  // is merged with the earlier file.
  m.Targets->pop_back();
  m.Name = "Renamed";
  ASSERT_TRUE(store().PutMeasurement(m).has_value());
  const auto back = store().GetMeasurement("acme", "home");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "Renamed");
  ASSERT_EQ(model::items(back->Targets).size(), 1u);
  EXPECT_EQ((*back->Targets)[0].ID, "front");
}

TEST_F(StoreTest, GetMeasurementErrors) {
  // An absent definition is NotExist, an invalid id is refused with its message, and a definition
  // that fails to decode (a string where a number belongs) is a failure of another kind.
  const auto missing = store().GetMeasurement("acme", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));

  const auto bad = store().GetMeasurement("acme", "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(invalid measurement id "a/b")");

  writeText(mdir("acme", "broken") + "/measurement.json", R"({"intervalSeconds": "60"})");
  const auto broken = store().GetMeasurement("acme", "broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().is(ErrorKind::NotExist));
}

TEST_F(StoreTest, ListMeasurementsSkipsWhatIsNotADefinition) {
  EXPECT_TRUE(store().ListMeasurements("acme").value().empty());

  // Ids are created out of order and with mixed case. The listing comes back in byte order, where
  // "B" sorts before "a" and "b".
  for (const char* id : {"b", "a", "B"}) {
    ASSERT_TRUE(store().PutMeasurement(sampleMeasurement("acme", id)).has_value());
  }
  // Passed over: a directory with only logs, a dot directory holding a valid
  // definition, a plain file, and a definition that does not decode.
  ASSERT_TRUE(store().AppendObservation("acme", "logs-only", sampleObservation(1)).has_value());
  writeText(mdir("acme", ".hidden") + "/measurement.json",
            model::encode(sampleMeasurement("acme", ".hidden"), json::Style::Indented));
  writeText(root_ + "/owners/acme/measurements/plain", "x");
  writeText(mdir("acme", "broken") + "/measurement.json", "{");

  const auto list = store().ListMeasurements("acme");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));

  // An owner that breaks the segment rule is refused before any path is built.
  const auto bad = store().ListMeasurements("../etc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(invalid owner "../etc")");
}

TEST_F(StoreTest, ListOwnersKeepsValidDirectoriesInOrder) {
  EXPECT_TRUE(store().ListOwners().value().empty());

  // An owner directory counts whichever way it appeared: from a definition, a trust file or a
  // single appended observation.
  ASSERT_TRUE(store().PutMeasurement(sampleMeasurement("zeta", "m")).has_value());
  ASSERT_TRUE(store().PutTrust("Alpha", std::vector<TrustBinding>{}).has_value());
  ASSERT_TRUE(store().AppendObservation("beta", "m", sampleObservation(5)).has_value());
  // A name that breaks the segment rule (.cache) and a plain file are passed over. The rest come
  // back in byte order, so "Alpha" precedes "beta".
  fs::create_directories(root_ + "/owners/.cache");
  writeText(root_ + "/owners/file", "x");

  const auto owners = store().ListOwners();
  ASSERT_TRUE(owners.has_value()) << owners.error().message;
  EXPECT_EQ(*owners, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

// ---- trust

TEST_F(StoreTest, TrustRoundTripAndNullForms) {
  const std::string path = root_ + "/owners/acme/trust.json";
  // Before any put there is no trust.json; GetTrust still succeeds with an empty list.
  EXPECT_TRUE(store().GetTrust("acme").value().empty()) << "no file means no bindings";

  TrustBinding b;
  b.ID = "ci";
  b.Issuer = "https://issuer.example";
  b.AssemblyLineIDs = std::vector<std::string>{"line-1"};
  b.MeasurementIDs = std::vector<std::string>{"home"};
  // Scopes left absent: stored as null, read back as an empty list.
  ASSERT_TRUE(store().PutTrust("acme", std::vector<TrustBinding>{b}).has_value());
  EXPECT_NE(readText(path).find("\"scopes\": null"), std::string::npos);
  EXPECT_EQ(permissions(path), 0600u);
  const auto back = store().GetTrust("acme");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].ID, "ci");
  EXPECT_EQ((*back)[0].AssemblyLineIDs, (std::vector<std::string>{"line-1"}));
  EXPECT_TRUE(model::items((*back)[0].Scopes).empty());

  // An empty list is stored as [] and nullopt as null, both with one line feed. Both read back as
  // an empty list, as does an absent file, so callers never need to tell the three apart.
  ASSERT_TRUE(store().PutTrust("acme", std::vector<TrustBinding>{}).has_value());
  EXPECT_EQ(readText(path), "[]\n");
  EXPECT_TRUE(store().GetTrust("acme").value().empty());

  ASSERT_TRUE(store().PutTrust("acme", std::nullopt).has_value());
  EXPECT_EQ(readText(path), "null\n");
  EXPECT_TRUE(store().GetTrust("acme").value().empty());
}

TEST_F(StoreTest, GetTrustErrors) {
  // Broken JSON and an object where a list belongs both fail, and not as NotExist, so a damaged
  // file is never taken for "no bindings".
  writeText(root_ + "/owners/acme/trust.json", "[{");
  const auto invalid = store().GetTrust("acme");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().is(ErrorKind::NotExist));

  writeText(root_ + "/owners/acme/trust.json", R"({"id": "not a list"})");
  EXPECT_FALSE(store().GetTrust("acme").has_value());

  // Owners that break the segment rule are refused by both GetTrust and PutTrust.
  for (const char* owner : {"", "a b"}) {
    EXPECT_FALSE(store().GetTrust(owner).has_value());
    EXPECT_FALSE(store().PutTrust(owner, std::vector<TrustBinding>{}).has_value());
  }
  EXPECT_EQ(store().GetTrust(".x").error().message, R"(invalid owner ".x")");
}

// ---- a file where a directory belongs

template <class R>
Status statusOf(const R& r) {
  // Drops the value of any Result and keeps its error, so operations with different value types
  // fit the single op signature in the table below.
  if (r) return {};
  return std::unexpected(r.error());
}

// Only a missing entry reads as "nothing there"; a regular file in the place of a
// directory is a broken data directory and every reader reports it.
TEST_F(StoreTest, AFileInPlaceOfADirectoryIsAFailureNotAbsence) {
  struct Case {
    std::string name;
    std::string file;  // below the data directory
    std::function<Status(const Store&)> op;
    std::string want;  // below the data directory
  };
  // A window from 0 to 4000000000000 ms covers any timestamp the tests use, so only the path
  // problem can make a read fail.
  const Instant from = atMs(0);
  const Instant to = atMs(4000000000000);
  // Each row places a file at the first directory the operation must walk through. The message
  // must name the path the store tried to open below that file.
  const std::vector<Case> cases = {
      {"owners entry", "owners", [](const Store& s) { return statusOf(s.ListOwners()); },
       "open /owners: not a directory"},
      {"owner entry", "owners/acme",
       [](const Store& s) { return statusOf(s.ListMeasurements("acme")); },
       "open /owners/acme/measurements: not a directory"},
      {"trust file under a file", "owners/acme",
       [](const Store& s) { return statusOf(s.GetTrust("acme")); },
       "open /owners/acme/trust.json: not a directory"},
      {"measurement dir's parent", "owners/acme/measurements",
       [](const Store& s) { return statusOf(s.GetMeasurement("acme", "home")); },
       "open /owners/acme/measurements/home/measurement.json: not a directory"},
      {"observation logs under a file", "owners/acme/measurements/home",
       [&](const Store& s) { return statusOf(s.Observations("acme", "home", from, to)); },
       "open /owners/acme/measurements/home/observations: not a directory"},
      {"each observation under a file", "owners/acme/measurements/home",
       [&](const Store& s) {
         return s.EachObservation("acme", "home", from, to, [](model::Observation&&) {});
       },
       "open /owners/acme/measurements/home/observations: not a directory"},
      {"batches under a file", "owners/acme/measurements/home",
       [&](const Store& s) { return statusOf(s.LatestBatch("acme", "home", to)); },
       "open /owners/acme/measurements/home/batches: not a directory"},
  };
  // Each case starts from an empty owners tree and plants a one-byte file, so exactly one
  // component on the walked path is a file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ + "/owners", ec);
    writeText(root_ + "/" + c.file, "x");
    const Status st = c.op(store());
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().is(ErrorKind::NotExist));
    // Expected messages are written relative to the data directory. root_ goes in right after the
    // first space, so "open /owners" becomes "open <root>/owners".
    std::string want = c.want;
    want.insert(want.find(' ') + 1, root_);
    EXPECT_EQ(st.error().message, want);
  }
}

// ---- observation logs

TEST_F(StoreTest, AppendFilesByUTCDay) {
  // 1700006400000 is a multiple of 86400000, so it and the millisecond before it fall on different
  // days. -1 lands on the day before the epoch's, showing days come from floor division rather
  // than truncation toward zero.
  const std::pair<std::int64_t, const char*> cases[] = {{1700000000000, "2023-11-14"},
                                                        {-1, "1969-12-31"},
                                                        {1, "1970-01-01"},
                                                        {1700006399999, "2023-11-14"},
                                                        {1700006400000, "2023-11-15"}};
  // TZ is saved and moved to a zone far from UTC, then restored below, so a day computed from
  // local time would name a different file.
  const char* savedTZ = std::getenv("TZ");
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local date would differ
  ::tzset();
  for (const auto& [ts, day] : cases) {
    ASSERT_TRUE(store().AppendObservation("acme", "home", sampleObservation(ts)).has_value());
    const auto got = lines(readText(logPath(day)));
    ASSERT_FALSE(got.empty()) << day;
    EXPECT_EQ(got.back(), model::encode(sampleObservation(ts))) << ts;
  }
  if (savedTZ)
    ::setenv("TZ", savedTZ, 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // The first and fourth timestamps share a day, so that log holds two lines. Logs are 0600 and
  // the observations directory 0755.
  EXPECT_EQ(lines(readText(logPath("2023-11-14"))).size(), 2u);
  EXPECT_EQ(permissions(logPath("2023-11-14")), 0600u);
  EXPECT_EQ(permissions(mdir() + "/observations"), 0755u);
}

TEST_F(StoreTest, AppendStampsMissingTimeAndKeepsOrder) {
  // before and after bracket the clock, so the stamped time can be bounded without knowing it
  // exactly.
  const std::int64_t before = nowUnixMs();
  Observation o = sampleObservation(0);
  ASSERT_TRUE(store().AppendObservation("acme", "home", o).has_value());
  ASSERT_TRUE(
      store().AppendObservation("acme", "home", sampleObservation(0, "second")).has_value());
  const std::int64_t after = nowUnixMs();
  // Only the stored copy is stamped; the observation passed in keeps its zero timestamp.
  EXPECT_EQ(o.TimestampMs, 0) << "the caller's record is not changed";

  std::string text = readText(logPath(utcDay(before)));
  // If the clock crosses midnight UTC between the two appends, the records sit in two logs.
  // Joining them keeps the order check valid.
  if (utcDay(before) != utcDay(after)) text += readText(logPath(utcDay(after)));
  const auto got = lines(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(text.ends_with("}\n"));
  const auto first = model::decode<Observation>(got[0]);
  const auto second = model::decode<Observation>(got[1]);
  ASSERT_TRUE(first && second);
  EXPECT_GE(first->TimestampMs, before);
  EXPECT_LE(first->TimestampMs, after);
  EXPECT_EQ(first->TargetID, "front");
  EXPECT_EQ(second->TargetID, "second");
}

TEST_F(StoreTest, AppendErrors) {
  EXPECT_EQ(store().AppendObservation("acme", "a b", sampleObservation(1)).error().message,
            R"(invalid measurement id "a b")");
  // A file where the observations directory belongs makes the append fail at the mkdir step,
  // naming that path.
  writeText(mdir() + "/observations", "not a directory");
  const Status st = store().AppendObservation("acme", "home", sampleObservation(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "mkdir " + mdir() + "/observations: not a directory");
}

TEST_F(StoreTest, ConcurrentAppendsKeepLinesWhole) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  constexpr std::int64_t kDay = 1700000000000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All timestamps fall within one day's log. Each thread writes its own target id
        // "t<digit>", so a line's thread is read back from TargetID[1].
        Observation o = sampleObservation(kDay + t * 1000 + i, "t" + std::to_string(t));
        // Long lines make a torn or interleaved write far more likely to show.
        o.Error = std::string(static_cast<std::size_t>(2000 + 700 * t), static_cast<char>('a' + t));
        if (!store().AppendObservation("acme", "home", o)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  const std::string text = readText(logPath("2023-11-14"));
  const auto got = lines(text);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(text.ends_with("\n"));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : got) {
    const auto o = model::decode<Observation>(line);
    ASSERT_TRUE(o.has_value()) << line.substr(0, 80);
    // This works because kThreads stays below 10, keeping the thread index one digit.
    const int t = o->TargetID[1] - '0';
    // Error lengths run from 2000 to 5500 bytes, one fill letter per thread, so a line holding
    // parts of two appends would fail here or fail to decode.
    EXPECT_EQ(o->Error,
              std::string(static_cast<std::size_t>(2000 + 700 * t), static_cast<char>('a' + t)));
    ++perThread[static_cast<std::size_t>(t)];
  }
  // Per-thread counts catch a lost line or two lines merged into one, even when every remaining
  // line decodes.
  EXPECT_EQ(perThread, std::vector<int>(kThreads, kPerThread));
}

// ---- batches

TEST_F(StoreTest, PutBatchStampsObservations) {
  Batch b;
  b.ID = "scan-1";
  b.Source = "seo-scan";
  b.TimestampMs = 1700000000000;
  b.ExpectedCount = 3;
  // own keeps its timestamp and source, while bare has neither and takes both from the batch. Both
  // carry a foreign BatchID that the batch id overwrites.
  Observation own = sampleObservation(1700100000000, "own");  // next day, own source
  Observation bare;                                           // takes everything from the batch
  bare.TargetID = "bare";
  bare.BatchID = "other";
  own.BatchID = "other";
  bare.Source = "";
  b.Observations = std::vector<Observation>{own, bare};

  ASSERT_TRUE(store().PutBatch("acme", "home", b).has_value());
  // PutBatch stamps the caller's observations in place, so the results are checked on b itself.
  ASSERT_EQ(b.Observations->size(), 2u);
  const auto& o0 = (*b.Observations)[0];
  const auto& o1 = (*b.Observations)[1];
  EXPECT_EQ(o0.BatchID, "scan-1");
  EXPECT_EQ(o0.Source, "orvel");
  EXPECT_EQ(o0.TimestampMs, 1700100000000);
  EXPECT_EQ(o1.BatchID, "scan-1");
  EXPECT_EQ(o1.Source, "seo-scan");
  EXPECT_EQ(o1.TimestampMs, 1700000000000);

  // Each observation goes to the log of its own day, not the batch's. The batch file stores the
  // stamped observations together with ExpectedCount.
  EXPECT_EQ(readText(logPath("2023-11-14")), model::encode(o1) + "\n");
  EXPECT_EQ(readText(logPath("2023-11-16")), model::encode(o0) + "\n");
  const std::string file = mdir() + "/batches/scan-1.json";
  EXPECT_EQ(readText(file), model::encode(b, json::Style::Indented) + "\n");
  EXPECT_EQ(permissions(file), 0600u);
}

// A batch without id and time gets both from the current time in ms: t as timestamp and its
// decimal text as id, e.g. t = 1700000000123 gives batches/1700000000123.json. Observations in the
// caller's batch are stamped with t and that id. Its own ID and TimestampMs stay empty, and only
// the stored file carries them.
TEST_F(StoreTest, PutBatchDefaultsIDAndTimeOnTheStoredCopy) {
  Batch b;
  b.Source = "seo-scan";
  b.Observations = std::vector<Observation>{Observation{}, Observation{}};
  const std::int64_t before = nowUnixMs();
  ASSERT_TRUE(store().PutBatch("acme", "home", b).has_value());
  const std::int64_t after = nowUnixMs();

  EXPECT_EQ(b.ID, "");
  EXPECT_EQ(b.TimestampMs, 0);
  const std::int64_t t = (*b.Observations)[0].TimestampMs;
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  for (const auto& o : *b.Observations) {
    EXPECT_EQ(o.BatchID, std::to_string(t));
    EXPECT_EQ(o.TimestampMs, t);
  }
  Batch stored;
  ASSERT_TRUE(readJSON(mdir() + "/batches/" + std::to_string(t) + ".json", stored).has_value());
  EXPECT_EQ(stored.ID, std::to_string(t));
  EXPECT_EQ(stored.TimestampMs, t);
  EXPECT_EQ(model::items(stored.Observations).size(), 2u);
  // Both stamped observations land in the one log for the day of t.
  EXPECT_EQ(lines(readText(logPath(utcDay(t)))).size(), 2u);
}

TEST_F(StoreTest, PutBatchRefusesBeforeWriting) {
  Batch b;
  b.ID = "../x";
  b.Observations = std::vector<Observation>{sampleObservation(1)};
  const Status badID = store().PutBatch("acme", "home", b);
  ASSERT_FALSE(badID.has_value());
  EXPECT_EQ(badID.error().message, R"(invalid batch id "../x")");
  // The id is checked before anything is written: not even the measurement directory appears.
  EXPECT_FALSE(fs::exists(mdir()));
  EXPECT_EQ((*b.Observations)[0].BatchID, "") << "nothing is stamped before the id check";

  b.ID = "ok";
  EXPECT_EQ(store().PutBatch("a b", "home", b).error().message, R"(invalid owner "a b")");

  // An append that fails stops the batch: no batch file.
  writeText(mdir() + "/observations", "in the way");
  ASSERT_FALSE(store().PutBatch("acme", "home", b).has_value());
  // The append fails at the observations path, so PutBatch stops before it creates the batches
  // directory.
  EXPECT_FALSE(fs::exists(mdir() + "/batches"));
}

// Small batches and large ones (whose lines are appended beside the batch file) end the
// same way: every line in its log and the batch file, or, when a line cannot be written,
// that error and no batch file at all, not even its temporary.
TEST_F(StoreTest, BatchLinesAndFileLargeOrSmall) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(count);
    fs::remove_all(mdir());
    Batch b;
    b.ID = "scan";
    b.TimestampMs = 1700000000000;
    b.Observations.emplace();
    // Every timestamp falls on one day, so all lines go to one log, in batch order, for both the
    // small and the large batch.
    for (std::size_t i = 0; i < count; ++i) {
      b.Observations->push_back(
          sampleObservation(1700000000000 + static_cast<std::int64_t>(i), "t" + std::to_string(i)));
    }
    ASSERT_TRUE(store().PutBatch("acme", "home", b).has_value());
    std::string want;
    for (const auto& o : *b.Observations) want += model::encode(o) + "\n";
    EXPECT_EQ(readText(logPath("2023-11-14")), want);
    EXPECT_EQ(readText(mdir() + "/batches/scan.json"),
              model::encode(b, json::Style::Indented) + "\n");

    // Second half: the observations path is a file, so the first line cannot be written. The error
    // must name that path, and neither the batch file nor its .tmp may exist.
    fs::remove_all(mdir());
    writeText(mdir() + "/observations", "in the way");
    b.ID = "refused";
    const Status st = store().PutBatch("acme", "home", b);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(mdir() + "/observations"), std::string::npos)
        << st.error().message;
    EXPECT_FALSE(fs::exists(mdir() + "/batches/refused.json"));
    EXPECT_FALSE(fs::exists(mdir() + "/batches/refused.json.tmp"));
  }
}

TEST_F(StoreTest, LatestBatchChoosesNewestUpToTheEnd) {
  const std::string dir = mdir() + "/batches/";
  // With no batches directory at all the result is an empty optional, not an error.
  EXPECT_FALSE(store().LatestBatch("acme", "home", atMs(0)).value().has_value());

  auto batchText = [](std::string id, std::int64_t ts) {
    Batch b;
    b.ID = std::move(id);
    b.TimestampMs = ts;
    b.ExpectedCount = 1;
    b.Observations = std::vector<Observation>{sampleObservation(ts)};
    return model::encode(b, json::Style::Indented);
  };
  // a and b share timestamp 1000; whenever both qualify, the cases expect a.
  writeText(dir + "a.json", batchText("a", 1000));
  writeText(dir + "b.json", batchText("b", 1000));
  writeText(dir + "old.json", batchText("old", 10));
  writeText(dir + "future.json", batchText("future", 2001));
  // Newer, but none of these is a batch file.
  for (const char* name : {"notes.txt", "x.JSON", "1.json.tmp", "z.jsonl"}) {
    writeText(dir + name, batchText(name, 1500));
  }
  // A cut-off file, a string timestamp and a directory named like a batch file are passed over
  // rather than failing the lookup. inner.json at 1800 is never reached either.
  writeText(dir + "broken.json", "{\"timestampMs\": 1600");
  writeText(dir + "wrongtype.json", R"({"timestampMs": "1700"})");
  writeText(dir + "sub.json/inner.json", batchText("inner", 1800));

  struct Case {
    Instant to;
    const char* want;  // id, or nullptr for none
  };
  // The end is inclusive at full precision: to = 2001 ms selects future, one nanosecond less
  // selects a, and 9 ms, before old at 10, finds nothing.
  const Case cases[] = {
      {atMs(2000), "a"},
      {atMs(2001), "future"},  // exactly at the end counts
      {atMs(2001) - std::chrono::nanoseconds(1), "a"},
      {atMs(999), "old"},
      {atMs(10), "old"},
      {atMs(9), nullptr},  // no lower bound, but nothing at or before 9 ms
  };
  for (const auto& c : cases) {
    const auto got = store().LatestBatch("acme", "home", c.to);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.want;
    EXPECT_EQ((*got)->ID, c.want);
    EXPECT_EQ(model::items((*got)->Observations).size(), 1u);
  }
  EXPECT_EQ(store().LatestBatch("", "home", atMs(0)).error().message, R"(invalid owner "")");
}

// ---- torn log ends

// Every record that reads back from the logs of measurement acme/id, encoded, in time
// order.
std::vector<std::string> readBack(const Store& s, std::string_view id) {
  // The window runs from 0 to 4000000000000 ms, covering every timestamp here. Observations
  // returns records in time order, and encoding them lets whole records compare as strings.
  const auto got = s.Observations("acme", id, atMs(0), atMs(4000000000000));
  EXPECT_TRUE(got.has_value()) << got.error().message;
  std::vector<std::string> out;
  if (got)
    for (const auto& o : *got) out.push_back(model::encode(o));
  return out;
}

TEST_F(StoreTest, AppendAfterATornEndStartsOnANewLine) {
  const auto whole = [](std::int64_t ts) { return model::encode(sampleObservation(ts)) + "\n"; };
  // Half of a record with no line feed, as left by an append cut off midway.
  const std::string torn = whole(3).substr(0, whole(3).size() / 2);
  const struct {
    const char* name;
    std::optional<std::string> before;  // the log as found, or no log at all
    const char* separator;              // what goes between it and the new line
    std::vector<std::int64_t> kept;     // what of it still reads back
  } cases[] = {
      {"no log", std::nullopt, "", {}},
      {"empty log", "", "", {}},
      {"whole lines", whole(1) + whole(3), "", {1, 3}},
      {"torn last line", whole(1) + torn, "\n", {1}},
      {"only a torn line", torn, "\n", {}},
      {"whole record without its line feed", whole(1).substr(0, whole(1).size() - 1), "\n", {1}},
      {"blank line", "\n", "", {}},
  };
  // Both ways in: the scheduler's single append and an uploaded batch.
  const struct {
    const char* name;
    std::function<Result<Observation>(const std::string& id)> append;
  } ways[] = {
      {"append",
       [&](const std::string& id) -> Result<Observation> {
         const Observation o = sampleObservation(5, "new");
         if (auto st = store().AppendObservation("acme", id, o); !st) {
           return std::unexpected(st.error());
         }
         // The single append returns the observation as sent; the batch path returns it as
         // stamped. Either way the expected log line is exactly what was written.
         return o;
       }},
      {"batch",
       [&](const std::string& id) -> Result<Observation> {
         Batch b;
         b.ID = "next";
         b.Observations = std::vector<Observation>{sampleObservation(5, "new")};
         if (auto st = store().PutBatch("acme", id, b); !st) return std::unexpected(st.error());
         return (*b.Observations)[0];
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      // Each case and way gets its own measurement id, so no log carries over between runs.
      // Timestamp 5 puts the new record in the epoch day's log planted here.
      const std::string id = "m" + std::to_string(n++);
      const std::string log = mdir("acme", id) + "/observations/1970-01-01.jsonl";
      if (c.before) writeText(log, *c.before);

      const auto appended = way.append(id);
      ASSERT_TRUE(appended.has_value()) << appended.error().message;

      const std::string line = model::encode(*appended);
      // The log as found is kept byte for byte. A line feed goes before the new record only when
      // the log ends without one, so a torn tail becomes its own undecodable line and the new
      // record stays whole.
      EXPECT_EQ(readText(log), c.before.value_or("") + c.separator + line + "\n");
      std::vector<std::string> want;
      for (const std::int64_t ts : c.kept) want.push_back(model::encode(sampleObservation(ts)));
      want.push_back(line);
      // The torn tail is skipped on reading. A whole record that lacked only its line feed still
      // decodes, so it reads back before the new one.
      EXPECT_EQ(readBack(store(), id), want);
    }
  }
}

TEST_F(StoreTest, ConcurrentAppendersAfterTornEndsWriteOnlyWholeLines) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 6;
  constexpr int kPerBatch = 3;
  constexpr std::int64_t kDay = 1700000000000;
  const std::string log = logPath("2023-11-14");
  const std::string whole = model::encode(sampleObservation(kDay, "torn")) + "\n";
  // Dropping the last ten bytes leaves a fragment that never decodes, planted again at the start
  // of each round.
  const std::string torn = whole.substr(0, whole.size() - 10);

  std::atomic<int> failures{0};
  std::set<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    // A failed write of an earlier run left the log without its final line feed.
    {
      fs::create_directories(fs::path(log).parent_path());
      std::ofstream out(log, std::ios::binary | std::ios::app);
      out << torn;
    }
    // ready is a spin barrier: no thread writes until all six have started, so they contend for
    // the same torn end.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      const std::string name = "r" + std::to_string(round) + "t" + std::to_string(t);
      // Long records take long to encode: a store that looked at the end and then wrote
      // without holding the log would let every thread see the torn end.
      Observation o = sampleObservation(kDay + round * 100 + t, name);
      o.Error = std::string(static_cast<std::size_t>(20000 + 1000 * t), 'x');
      // Odd threads write batches of three and even threads single appends, so both paths meet at
      // the torn end. expected collects every target id that must appear exactly once.
      const bool batch = t % 2 == 1;
      for (int i = 0; i < (batch ? kPerBatch : 1); ++i) {
        expected.insert(name + (batch ? "-" + std::to_string(i) : ""));
      }
      // o, name and batch are copied into the lambda because they change each iteration. store(),
      // ready and failures are shared by reference.
      threads.emplace_back([&, o, name, batch] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (!batch) {
          if (!store().AppendObservation("acme", "home", o)) ++failures;
          return;
        }
        Batch b;
        b.ID = name;
        b.Observations = std::vector<Observation>(kPerBatch, o);
        for (int i = 0; i < kPerBatch; ++i) {
          (*b.Observations)[static_cast<std::size_t>(i)].TargetID = name + "-" + std::to_string(i);
        }
        if (!store().PutBatch("acme", "home", b)) ++failures;
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);

  int tornLines = 0;
  std::multiset<std::string> seen;
  for (const auto& line : lines(readText(log))) {
    // Each round's fragment must stand alone on its line, once per round. Had a writer appended
    // right after it, the fragment would be joined to a record, and neither would match or decode.
    if (line == torn) {
      ++tornLines;
      continue;
    }
    const auto o = model::decode<Observation>(line);
    ASSERT_TRUE(o.has_value()) << "[" << line.substr(0, 80) << "]";
    seen.insert(o->TargetID);
  }
  EXPECT_EQ(tornLines, kRounds);
  // A multiset comparison catches both lost records and records written twice.
  EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

// Caps the size of files this process may write, as a full disk would, until destroyed.
class FileSizeCap {
 public:
  // Only the soft limit (rlim_cur) is lowered and the hard limit kept, so the destructor can raise
  // it back.
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a short write instead of the end
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Undoes both changes when the scope closes, including when an ASSERT returns from the test
  // early.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(StoreTest, AWriteCutShortLeavesNoTemporaryFile) {
  const std::string path = root_ + "/cut.json";
  {
    // A 64-byte cap is smaller than the indented sample definition, so writing the .tmp file comes
    // up short.
    FileSizeCap full(64);
    const Status st = writeJSON(path, sampleMeasurement());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("write " + path + ".tmp")) << st.error().message;
  }
  // After the failure neither the temporary file nor the target exists.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, BatchAfterADiskThatFilledMidBatchKeepsEveryObservation) {
  constexpr std::int64_t kDay1 = 1700000000000, kDay2 = 1700100000000;
  const auto batchOf = [](std::string id, std::vector<std::pair<std::int64_t, const char*>> obs) {
    Batch b;
    b.ID = std::move(id);
    b.Observations.emplace();
    for (const auto& [ts, target] : obs) b.Observations->push_back(sampleObservation(ts, target));
    return b;
  };
  Batch first = batchOf("first", {{kDay1, "a"}, {kDay1 + 1, "b"}});
  ASSERT_TRUE(store().PutBatch("acme", "home", first).has_value());
  // The other day's log was cut off by a crash.
  const std::string day2 = model::encode(sampleObservation(kDay2, "cut"));
  writeText(logPath("2023-11-16"), day2.substr(0, day2.size() / 3));

  // The cap allows 40 more bytes, less than one encoded observation. The first line of cut is
  // written only in part, and the batch stops with a short-write error.
  const auto size = fs::file_size(logPath("2023-11-14"));
  Batch cut = batchOf("cut", {{kDay1 + 2, "c"}, {kDay1 + 3, "d"}});
  {
    FileSizeCap full(size + 40);
    const Status st = store().PutBatch("acme", "home", cut);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "write " + logPath("2023-11-14") + ": short write");
  }
  EXPECT_EQ(fs::file_size(logPath("2023-11-14")), size + 40) << "the first line was torn";
  // The failed batch leaves no batch file, although its torn line stays in the log.
  EXPECT_FALSE(fs::exists(mdir() + "/batches/cut.json"));

  // Space is back: the next batch ends up whole in both logs that end torn.
  Batch next = batchOf("next", {{kDay1 + 4, "e"}, {kDay2 + 1, "f"}, {kDay1 + 5, "g"}});
  ASSERT_TRUE(store().PutBatch("acme", "home", next).has_value());
  const auto& f = *first.Observations;
  const auto& n = *next.Observations;
  // The result is in time order: first's two records, then next's e and g (kDay1+4 and +5), then f
  // (kDay2+1). The torn piece of c and the cut line in the other log are skipped, and nothing from
  // cut reads back.
  EXPECT_EQ(readBack(store(), "home"),
            (std::vector<std::string>{model::encode(f[0]), model::encode(f[1]), model::encode(n[0]),
                                      model::encode(n[2]), model::encode(n[1])}));
  EXPECT_TRUE(fs::exists(mdir() + "/batches/next.json"));
}

// ---- reading logs

class ObservationsTest : public StoreTest {
 protected:
  // Returns only timestamps, enough for the window and order checks below. A read error fails the
  // test and yields an empty list.
  std::vector<std::int64_t> read(Instant from, Instant to) {
    const auto got = store().Observations("acme", "home", from, to);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    std::vector<std::int64_t> ts;
    if (got)
      for (const auto& o : *got) ts.push_back(o.TimestampMs);
    return ts;
  }
  // One whole log line for acme/home at the given timestamp, including its line feed.
  static std::string line(std::int64_t ts) { return model::encode(sampleObservation(ts)) + "\n"; }
};

TEST_F(ObservationsTest, MissingDirectoryIsEmpty) {
  // Without an observations directory the read is empty, not an error; an invalid id still fails.
  EXPECT_TRUE(read(atMs(0), atMs(4000000000000)).empty());
  EXPECT_EQ(store().Observations("acme", "x/y", atMs(0), atMs(1)).error().message,
            R"(invalid measurement id "x/y")");
}

TEST_F(ObservationsTest, WindowIncludesFromExcludesTo) {
  writeText(logPath("1970-01-01"), line(999) + line(1000) + line(1500) + line(1999) + line(2000));
  struct Case {
    Instant from, to;
    std::vector<std::int64_t> want;
  };
  using ns = std::chrono::nanoseconds;
  // The window is [from, to), compared at nanosecond precision against millisecond timestamps.
  // 1000 ms + 1 ns excludes 1000, 2000 ms + 1 ns includes 2000, and an empty or reversed window
  // returns nothing.
  const Case cases[] = {
      {atMs(1000), atMs(2000), {1000, 1500, 1999}},
      {atMs(0), atMs(5000), {999, 1000, 1500, 1999, 2000}},
      {atMs(1000) + ns(1), atMs(2000) + ns(1), {1500, 1999, 2000}},  // full precision
      {atMs(1000) - ns(1), atMs(1999), {1000, 1500}},
      {atMs(2000), atMs(2000), {}},
      {atMs(3000), atMs(1000), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.from, c.to), c.want);
}

TEST_F(ObservationsTest, ReadsEveryLogAndSorts) {
  // Log names do not limit the window: a file named for another day is still read.
  writeText(logPath("2023-11-15"), line(1700050000000) + line(1700000000002));
  writeText(logPath("2023-11-14"), line(1700000000003) + line(1700000000001));
  // Records are out of order within and across the logs, yet come back sorted by timestamp.
  writeText(logPath("2000-01-01"), line(1700000000000));
  // Not logs: other extensions and a directory with a log name.
  writeText(mdir() + "/observations/x.jsonl.tmp", line(1700000000005));
  writeText(mdir() + "/observations/x.JSONL", line(1700000000006));
  // Only regular files whose names end in lower-case .jsonl are read. None of the records planted
  // at ...5, ...6 and ...7 comes back.
  writeText(mdir() + "/observations/dir.jsonl/inner.jsonl", line(1700000000007));
  EXPECT_EQ(read(atMs(0), atMs(1800000000000)),
            (std::vector<std::int64_t>{1700000000000, 1700000000001, 1700000000002, 1700000000003,
                                       1700050000000}));
}

TEST_F(ObservationsTest, EachObservationSeesTheSameRecordsInLogOrder) {
  writeText(logPath("2023-11-15"), line(1700050000000) + "not json\n" + line(1700000000002));
  writeText(logPath("2023-11-14"), line(1700000000003) + line(1700000000001));
  std::vector<std::int64_t> seen;
  auto st = store().EachObservation("acme", "home", atMs(1700000000001), atMs(1700050000000),
                                    [&](Observation&& o) { seen.push_back(o.TimestampMs); });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1700000000003, 1700000000001, 1700000000002}));

  // A 5 MiB log without line feeds is over the line limit. The error fails the whole call even
  // though the window [0, 1) would take none of its records.
  writeText(logPath("2023-11-16"), std::string(5 * 1024 * 1024, 'x'));
  EXPECT_FALSE(store().EachObservation("acme", "home", atMs(0), atMs(1), [](Observation&&) {}));
  EXPECT_EQ(store()
                .EachObservation("acme", "x/y", atMs(0), atMs(1), [](Observation&&) {})
                .error()
                .message,
            R"(invalid measurement id "x/y")");
}

TEST_F(ObservationsTest, SortingKeepsEachRecordWhole) {
  // A shuffled history: every record must come back once, in time order, with its own
  // fields (a faulty reordering would duplicate, drop or mix records).
  std::vector<std::int64_t> order(300);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  // A fixed-seed Fisher-Yates shuffle, so every run sees the same order.
  std::uint64_t seed = 12345;
  for (std::size_t i = order.size() - 1; i > 0; --i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(order[i], order[(seed >> 33) % (i + 1)]);
  }
  std::string files[3];
  // Records are dealt round-robin into three logs, so each log is out of order and interleaved
  // with the others. TargetID t<n> ties each record to its timestamp n.
  for (std::size_t i = 0; i < order.size(); ++i) {
    files[i % 3] +=
        model::encode(sampleObservation(order[i], "t" + std::to_string(order[i]))) + "\n";
  }
  for (int f = 0; f < 3; ++f) writeText(logPath("day" + std::to_string(f)), files[f]);

  const auto got = store().Observations("acme", "home", atMs(0), atMs(1000));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), order.size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].TimestampMs, static_cast<std::int64_t>(i));
    EXPECT_EQ((*got)[i].TargetID, "t" + std::to_string(i));
  }
}

TEST_F(ObservationsTest, SkipsLinesThatDoNotDecode) {
  std::string cut = line(5);
  cut.resize(cut.size() / 2);
  std::string crlf = line(6);
  crlf.insert(crlf.size() - 1, "\r");
  std::string last = line(7);
  last.pop_back();  // the last line needs no line feed
  // Only 1, 6 and 7 decode. Skipped: an empty line, plain text, a string status, two values on one
  // line, a fractional timestamp, a half record, and the tab-and-space line after record 6. Record
  // 6 still decodes with a carriage return after its closing brace, and 7 reads without a final
  // line feed.
  writeText(logPath("1970-01-01"),
            line(1) + "\n" + "not json\n" + R"({"timestampMs": 2, "status": "200"})" + "\n" +
                R"({"timestampMs": 3} {"timestampMs": 4})" + "\n" + "{\"timestampMs\": 9.5}\n" +
                cut + "\n" + crlf + "  \t\n" + last);
  EXPECT_EQ(read(atMs(0), atMs(100)), (std::vector<std::int64_t>{1, 6, 7}));

  // A torn final append (no line feed) is skipped as well.
  writeText(logPath("1970-01-02"), line(8) + cut);
  // A whole record without a line feed reads, as 7 does, but a half one after 8 does not.
  EXPECT_EQ(read(atMs(0), atMs(100)), (std::vector<std::int64_t>{1, 6, 7, 8}));
}

TEST_F(ObservationsTest, WindowAppliesToTheDecodedTimestamp) {
  // The member that sets the time is found the way decoding finds it: any letter case,
  // the later member wins, null changes nothing, a wrong type rejects the line.
  writeText(logPath("1970-01-01"),
            std::string(R"({"TimestampMs": 15, "targetId": "case"})") + "\n" +
                R"({"timestampMs": 30, "TIMESTAMPMS": 16, "targetId": "later"})" + "\n" +
                R"({"timestampMs": null, "targetId": "null"})" + "\n" +
                "{\"time\xc5\xbftampMs\": 18, \"targetId\": \"long-s\"}\n" +
                R"({"timestampMs": 12, "timestampMs": 25, "targetId": "out"})" + "\n" +
                R"({"timestampMs": "13", "targetId": "type"})" + "\n" +
                R"({"timestampMs": 14, "status": "x", "targetId": "field"})" + "\n" + "null\n" +
                "[]\n");
  // The window is [0, 20). 15 in another letter case counts. 30 then 16 keeps 16, and 12 then 25
  // keeps 25, which is outside. Null leaves 0, inside. A string timestamp or status drops the
  // line. Top-level null decodes as an empty record at 0, and [] is dropped. The two 0 ties keep
  // log order.
  const auto got = store().Observations("acme", "home", atMs(0), atMs(20));
  ASSERT_TRUE(got.has_value());
  std::vector<std::pair<std::int64_t, std::string>> seen;
  for (const auto& o : *got) seen.emplace_back(o.TimestampMs, o.TargetID);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{
                      {0, "null"}, {0, ""}, {15, "case"}, {16, "later"}, {18, "long-s"}}));
}

TEST_F(ObservationsTest, LineLengthLimit) {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  // A line whose text plus line feed is exactly the limit still reads.
  auto lineOfLength = [](std::int64_t ts, std::size_t total) {
    Observation o = sampleObservation(ts);
    // base is the encoded size plus an empty error member and the line feed. Filling Error with
    // total - base bytes makes the line exactly total bytes, and the EXPECT below confirms that
    // arithmetic.
    const std::size_t base = model::encode(o).size() + std::string(R"(,"error":"")").size() + 1;
    o.Error = std::string(total - base, 'e');
    std::string text = model::encode(o) + "\n";
    EXPECT_EQ(text.size(), total);
    return text;
  };
  writeText(logPath("1970-01-01"), line(1) + lineOfLength(2, kLimit) + line(3));
  // At exactly 4 MiB including the line feed the line is read. One byte more fails the whole read
  // with "token too long", naming the log.
  EXPECT_EQ(read(atMs(0), atMs(100)), (std::vector<std::int64_t>{1, 2, 3}));

  writeText(logPath("1970-01-01"), line(1) + lineOfLength(2, kLimit + 1) + line(3));
  auto got = store().Observations("acme", "home", atMs(0), atMs(100));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "read " + logPath("1970-01-01") + ": token too long");

  // 5 MiB without any line feed fails too, and so does the whole read.
  writeText(logPath("1970-01-01"), line(1));
  writeText(logPath("1970-01-02"), std::string(5 * 1024 * 1024, 'x'));
  got = store().Observations("acme", "home", atMs(0), atMs(100));
  ASSERT_FALSE(got.has_value());
  // The valid record in the other log does not save the read; the error names the log that
  // overflowed.
  EXPECT_EQ(got.error().message, "read " + logPath("1970-01-02") + ": token too long");
}

TEST_F(ObservationsTest, UnreadableLogFailsTheRead) {
  writeText(logPath("1970-01-01"), line(1));
  // A dangling symlink with a log's name is opened like a log, and its open error fails the read
  // instead of being skipped.
  ASSERT_EQ(::symlink("missing-target", logPath("1970-01-02").c_str()), 0);
  const auto got = store().Observations("acme", "home", atMs(0), atMs(100));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "open " + logPath("1970-01-02") + ": no such file or directory");
}

// Reading in parts hands over the same observations as one reader, each exactly once and
// each from the part that read it; a failure is the one a single reader meets first.
TEST_F(ObservationsTest, ReadingInPartsSeesEveryObservationOnce) {
  std::vector<std::int64_t> want;
  for (int day = 0; day < 5; ++day) {
    std::string text;
    // Day d's log holds d+2 records at the day's start plus 0..d+1 ms, and then a line that does
    // not decode.
    for (int i = 0; i <= day + 1; ++i) {
      const std::int64_t ts = day * 86400000LL + i;
      text += line(ts);
      // Only ts 0 lies before from = 1 ms. The callback drops the other days' first records by the
      // same multiple-of-86400000 rule, so seen and want agree.
      if (i > 0) want.push_back(ts);  // the first of each day lies outside the window
    }
    text += "not json\n";
    writeText(logPath("1970-01-0" + std::to_string(day + 1)), text);
  }
  const auto from = atMs(1);
  const auto to = atMs(5 * 86400000LL);
  for (const std::size_t parts : {1, 2, 3, 5, 9}) {
    std::mutex mu;
    std::vector<std::int64_t> seen;
    // Maps each part index to the threads that reported for it. Every part must be served by
    // exactly one thread.
    std::map<std::size_t, std::set<std::thread::id>> threads;
    auto st = eachObservationFacts(store(), "acme", "home", from, to, parts,
                                   [&](std::size_t part, const ObservationFacts& o) {
                                     if (o.TimestampMs % 86400000 == 0) return;
                                     std::lock_guard lock(mu);
                                     seen.push_back(o.TimestampMs);
                                     threads[part].insert(std::this_thread::get_id());
                                   });
    ASSERT_TRUE(st.has_value()) << st.error().message;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want) << parts << " parts";
    // With five logs at most five parts get work. With 9 parts, four never call back.
    EXPECT_EQ(threads.size(), std::min<std::size_t>(parts, 5)) << parts << " parts";
    for (const auto& [part, ids] : threads) EXPECT_EQ(ids.size(), 1u) << "part " << part;
  }

  // Two logs that cannot be read, in different parts: the earlier one is reported.
  ASSERT_EQ(::symlink("missing-target", logPath("1970-01-02x").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target", logPath("1970-01-05x").c_str()), 0);
  for (const std::size_t parts : {1, 2, 7}) {
    auto st = eachObservationFacts(store(), "acme", "home", from, to, parts,
                                   [](std::size_t, const ObservationFacts&) {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "open " + logPath("1970-01-02x") + ": no such file or directory")
        << parts << " parts";
  }
}

// A history long enough to be read in parts comes back as one reader would give it:
// every record once, whole, in time order, also when a later log holds earlier records.
TEST_F(ObservationsTest, LongHistoryReadInPartsMatchesOneReader) {
  constexpr int kDays = 6;
  constexpr int kPerDay = 6000;  // about 12 MB of logs in all
  const std::string path(200, 'p');
  for (int day = 0; day < kDays; ++day) {
    std::string text;
    // The last log's records lie before the first's: the parts' records interleave.
    const std::int64_t base = (day == kDays - 1 ? -1 : day) * 86400000LL + 86400000LL;
    for (int i = 0; i < kPerDay; ++i) {
      Observation o = sampleObservation(base + i, "t" + std::to_string(day));
      // Lengthens each record by 200 bytes toward the 12 MB total. The torn line added halfway
      // through each log is skipped by both readers.
      o.URL += path;
      text += model::encode(o) + "\n";
      if (i == kPerDay / 2) text += "{\"timestampMs\":\n";  // a torn line
    }
    writeText(logPath("1970-01-0" + std::to_string(day + 1)), text);
  }
  // The reference comes from EachObservation, one reader in log order, stable-sorted by time so
  // equal timestamps keep that order.
  std::vector<Observation> want;
  ASSERT_TRUE(store()
                  .EachObservation("acme", "home", atMs(0), atMs(10 * 86400000LL),
                                   [&](Observation&& o) { want.push_back(std::move(o)); })
                  .has_value());
  std::stable_sort(want.begin(), want.end(), [](const Observation& a, const Observation& b) {
    return a.TimestampMs < b.TimestampMs;
  });
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kDays * kPerDay));

  const auto got = store().Observations("acme", "home", atMs(0), atMs(10 * 86400000LL));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Comparing full encodings checks that each record comes back whole and in place, not only its
    // timestamp.
    ASSERT_EQ(model::encode((*got)[i]), model::encode(want[i])) << "record " << i;
  }
}

TEST_F(ObservationsTest, ReadsBackWhatWasAppended) {
  // Sets every optional field, including URL text with characters that need escaping. Append and
  // read must give back the same encoding.
  Observation full = sampleObservation(1700000000000);
  full.FinalURL = "https://www.example.com/home?a=1&b=<2>";
  full.Error = "context deadline exceeded";
  full.DNSMs = 3;
  full.ConnectMs = 4;
  full.TLSMs = 5;
  full.TotalMs = 90;
  full.Bytes = 12345;
  full.Cache = "hit";
  full.Headers = {{"age", "10"}, {"cache-control", "max-age=60"}, {"x-cache", "HIT"}};
  ASSERT_TRUE(store().AppendObservation("acme", "home", full).has_value());
  const auto got = store().Observations("acme", "home", atMs(0), atMs(1800000000000));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(model::encode((*got)[0]), model::encode(full));
}

// The fast reading of log lines against the strict reader alone: for every line and
// window both must give the same observation, or both none.
TEST(LogLine, FastAndStrictReadingAgree) {
  // writer is a line exactly as the store writes it. Its first half, at the end of the list, is
  // the torn form.
  const std::string writer = model::encode(sampleObservation(15));
  const std::vector<std::string> lines = {
      writer,
      model::encode(sampleObservation(5)),
      model::encode(Observation{}),
      "{}",
      // The timestamp named again later, in every way the strict reader matches names.
      R"({"timestampMs":5,"TIMESTAMPMS":15})",
      R"({"timestampMs":25,"timestampMs":15,"url":"u"})",
      R"({"timestampMs":5,"x":1,"timestampms" : 15})",
      R"({"timestampMs":5,"time\u0073tampMs":15})",
      R"({"timestampMs":5,"\u0074imestampMs":15})",
      R"({"timestampMs":5,"timestampM\u0073":15})",
      R"({"timestampMs":5,"timestamp\u004ds":15})",
      R"({"timestampMs":5,"timestampM\u017f":15})",
      "{\"timestampMs\":5,\"time\xc5\xbftampMs\":15}",
      "{\"timestampMs\":5,\"timestampM\xc5\xbf\":15}",
      R"({"timestampMs":5,"headers":{"timestampMs":"15"}})",
      R"({"timestampMs":5,"headers":{"a":"b"},"timestampMs":15})",
      R"({"timestampMs":5,"timestampMs":null})",
      R"({"timestampMs":5,"timestampMs":"15"})",
      R"({"timestampMs":15,"timestampMs":5})",
      // Names the writer never writes, or writes elsewhere.
      R"({"timestampMs":15,"URL":"u"})",
      R"({"timestampMs":15,"status":200,"url":"u"})",
      R"({"timestampMs":15,"url":"u","url":"v"})",
      R"({"timestampMs":15,"other":1})",
      R"({"url":"u","timestampMs":15})",
      // Numbers outside the plain form, and their limits.
      R"({"timestampMs":-0})",
      R"({"timestampMs":015})",
      R"({"timestampMs":15.0})",
      R"({"timestampMs":1.5e1})",
      R"({"timestampMs":15,"status":2e2})",
      R"({"timestampMs":999999999999999999})",
      R"({"timestampMs":9223372036854775807})",
      R"({"timestampMs":9223372036854775808})",
      R"({"timestampMs":-9223372036854775808})",
      R"({"timestampMs":15,"status":-200})",
      // Texts with escapes, control characters, bytes above ASCII, null.
      R"({"timestampMs":15,"url":"a\u0026b"})",
      R"({"timestampMs":15,"error":"Get \"x\": timeout"})",
      R"({"timestampMs":15,"url":null})",
      "{\"timestampMs\":15,\"url\":\"caf\xc3\xa9\"}",
      "{\"timestampMs\":15,\"url\":\"bad\xff\"}",
      "{\"timestampMs\":15,\"url\":\"tab\there\"}",
      // Headers: unsorted, repeated, not texts, empty.
      R"({"timestampMs":15,"headers":{"b":"1","a":"2"}})",
      R"({"timestampMs":15,"headers":{"a":"1","a":"2"}})",
      R"({"timestampMs":15,"headers":{"a":1}})",
      R"({"timestampMs":15,"headers":{}})",
      R"({"timestampMs":15,"headers":null})",
      R"({"timestampMs":15,"headers":[]})",
      // White space, wrong types, damage.
      R"( {"timestampMs":15})",
      R"({"timestampMs":15} )",
      R"({"timestampMs": 15})",
      R"({"timestampMs":15,"status":"200"})",
      R"({"timestampMs":15,"url":"u",})",
      R"({"timestampMs":15,"url":"u"}x)",
      R"({"timestampMs":15,"url":"u"} {"timestampMs":16})",
      R"({"timestampMs":15,"url":"u)",
      R"({"timestampMs":15,)",
      R"({"timestampMs":15)",
      R"({"timestampMs":)",
      "{",
      "",
      "null",
      "[]",
      writer.substr(0, writer.size() / 2),
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Half-open windows [lo, hi): the full int64 range, and edges on 15, the value most lines end up
  // with, and on 5, the earlier value several lines overwrite.
  const std::vector<std::pair<std::int64_t, std::int64_t>> windows = {
      {kMin, kMax}, {10, 20}, {15, 16}, {16, kMax}, {kMin, 15}, {0, 10}, {-5, 5}};
  // Encoding to text, or "none", compares presence and every field in one string comparison.
  const auto text = [](const std::optional<Observation>& o) {
    return o ? model::encode(*o) : std::string("none");
  };
  for (const auto& line : lines) {
    for (const auto& [lo, hi] : windows) {
      // The message prints the line and window, so any disagreement can be replayed with the same
      // inputs.
      EXPECT_EQ(text(readLogLine(line, lo, hi)), text(readLogLineStrictly(line, lo, hi)))
          << line << " in [" << lo << ", " << hi << ")";
    }
  }
}

// The fast checks must decide the lines the writer writes; agreement alone would also
// hold if they never decided anything.
TEST(LogLine, FastChecksDecideTheWritersLines) {
  Observation full = sampleObservation(1700000000000);
  full.FinalURL = "https://www.example.com/home/";
  full.Status = 503;
  full.DNSMs = 3;
  full.ConnectMs = 4;
  full.TLSMs = 5;
  full.TotalMs = 90;
  full.Bytes = 12345;
  full.Cache = "hit";
  full.Headers = {{"age", "10"}, {"cache-control", "max-age=60"}, {"x-cache", "HIT"}};
  full.HTTPVersion = "HTTP/2";
  full.RemoteIP = "2001:db8::1";
  full.TLSVersion = "TLSv1.3";
  full.CertNotAfterMs = 1750000000000;
  // Three shapes: every field set, a negative timestamp, and an all-default observation.
  for (const Observation& o : {full, sampleObservation(-1), Observation{}}) {
    const std::string line = model::encode(o);
    logline::Fields f;
    // readWriterForm must accept each writer line, and toObservation must rebuild the same
    // encoding, so the fast path truly handles the store's own output.
    ASSERT_TRUE(logline::readWriterForm(line, f)) << line;
    Observation back;
    logline::toObservation(f, back);
    EXPECT_EQ(model::encode(back), line);
    const std::int64_t t = o.TimestampMs;
    // outsideAtSight must report a line as outside a window after it, [t+1, t+100), and one ending
    // at t, [t-100, t). It must not report it for [t, t+1), matching the half-open window.
    EXPECT_TRUE(logline::outsideAtSight(line, t + 1, t + 100)) << line;
    EXPECT_TRUE(logline::outsideAtSight(line, t - 100, t)) << line;
    EXPECT_FALSE(logline::outsideAtSight(line, t, t + 1)) << line;
  }
  // A later member that could name the timestamp keeps the line from being passed over.
  EXPECT_FALSE(logline::outsideAtSight(R"({"timestampMs":5,"TimestampMS":15})", 10, 20));
  EXPECT_FALSE(logline::outsideAtSight(R"({"timestampMs":5,"timestamp\u004ds":15})", 10, 20));
}

}  // namespace
}  // namespace orvel::store
