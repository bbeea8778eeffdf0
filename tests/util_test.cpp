/*
 * Exercises the utility layer through table-driven and threaded gtest cases: RFC 3339 parsing and
 * formatting plus UTC day names, the bounded BlockingPool, WaitGroup counting through add/done and
 * movable tokens, and the text helpers for trimming, percent-decoding, hex digits and first-letter
 * lowering. Each table row pairs an input with the result expected from every variant of a
 * function, so rows sit where the variants disagree. The threaded tests hold jobs on a shared
 * future so that concurrency can be observed before it is released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/blocking_pool.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace orvel {
namespace {

using namespace std::chrono;

// Each row is parsed; a parsed value is formatted back to whole UTC seconds and its sub-second
// part compared separately, so ".123456789123" shows that digits past the ninth are dropped.
TEST(Time, ParsesRFC3339WithOffsetsAndFractions) {
  const struct {
    const char* text;
    const char* utc;  // nullptr: does not parse
    std::int64_t nanos = 0;
  } cases[] = {
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z"},
      {"2025-03-01t12:00:00z", "2025-03-01T12:00:00Z"},
      {"2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00Z"},
      {"2025-03-01T00:30:00-01:00", "2025-03-01T01:30:00Z"},
      {"2025-03-01T12:00:00.750+02:00", "2025-03-01T10:00:00Z", 750000000},
      {"2025-03-01T12:00:00.123456789123Z", "2025-03-01T12:00:00Z", 123456789},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:15Z"},  // held at the last instant we hold
      {"yesterday", nullptr},
      {"2025-03-01", nullptr},
      {"2025-03-01T12:00:00", nullptr},
      {"2025-02-30T12:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T12:00:00.Z", nullptr},
      {"2025-03-01T12:00:00+0200", nullptr},
      {"2025-03-01T12:00:00Z ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    // A null expectation means the parse must fail, whether from a missing zone, an impossible
    // date such as February 30, hour 24, an empty fraction, a colonless offset or trailing space.
    if (!c.utc) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(formatRFC3339(*t), c.utc) << c.text;
    // The remainder after whole seconds is counted in the clock's ticks; ".750" yielding 750000000
    // shows those ticks are nanoseconds.
    EXPECT_EQ((t->time_since_epoch() % seconds(1)).count(), c.nanos) << c.text;
  }
}

// Day boundaries: -1 ms falls on the previous day, so the day is floored rather than truncated
// toward zero, and 86399999 is the last millisecond of day zero.
TEST(Time, UTCDayOfUnixMilliseconds) {
  EXPECT_EQ(utcDay(1700000000000), "2023-11-14");
  EXPECT_EQ(utcDay(0), "1970-01-01");
  EXPECT_EQ(utcDay(-1), "1969-12-31");
  EXPECT_EQ(utcDay(86399999), "1970-01-01");
  EXPECT_EQ(utcDay(86400000), "1970-01-02");
}

TEST(BlockingPool, RunsEveryJobAndGrowsToItsBound) {
  std::atomic<int> ran{0};
  std::atomic<int> concurrent{0}, peak{0};
  {
    BlockingPool pool(4, milliseconds(50));
    std::promise<void> release;
    // A shared future lets every job copy its own handle and block on the same release.
    auto gate = release.get_future().share();
    for (int i = 0; i < 16; ++i) {
      pool.post([&, gate] {
        const int now = ++concurrent;
        int seen = peak.load();
        // A failed compare_exchange_weak reloads seen, so peak only ever rises to the largest
        // count observed.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --concurrent;
        ++ran;
      });
    }
    while (peak.load() < 4) std::this_thread::yield();
    // Sixteen blocked jobs with a bound of four, so exactly four workers exist once peak reaches
    // four.
    EXPECT_EQ(pool.threadCount(), 4u);
    release.set_value();
  }  // the destructor finishes what is queued
  EXPECT_EQ(ran.load(), 16);
  // Peak staying at four shows the pool never ran more jobs at once than its bound.
  EXPECT_EQ(peak.load(), 4);
}

TEST(BlockingPool, IdleThreadsLeave) {
  BlockingPool pool(2, milliseconds(20));
  std::promise<void> done;
  pool.post([&] { done.set_value(); });
  done.get_future().wait();
  // With a 20 ms idle limit, this polls for up to 500 × 10 ms = 5 s for every worker to exit.
  for (int i = 0; i < 500 && pool.threadCount() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Adding before the thread starts keeps wait from seeing a zero count too early.
    wg.add(1);
    threads.emplace_back([&] {
      std::this_thread::sleep_for(milliseconds(5));
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), 8);
  // Joining comes after wait because wait only proves done was called, not that the threads have
  // exited.
  for (auto& t : threads) t.join();
}

TEST(BlockingPool, AThrowingJobIsLoggedAndTheWorkerCarriesOn) {
  testing::internal::CaptureStderr();
  std::promise<void> later;
  {
    // One thread: the later job runs on the very worker that caught the throws.
    BlockingPool pool(1);
    pool.post([] { throw std::runtime_error("disk on fire"); });
    pool.post([] { throw 42; });
    pool.post([&] { later.set_value(); });
    later.get_future().wait();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" blocking job failed: disk on fire\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" blocking job failed: unknown exception\n"), std::string::npos) << err;
  // Exactly two newlines means the two failures were the only lines written to stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(WaitGroup, TokenCountsUntilItsLastOwnerIsGone) {
  constexpr int kTasks = 4;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    // enter runs on this thread, so the count is raised before the task starts.
    threads.emplace_back([&finished, gate, token = wg.enter()]() mutable {
      // Handed on twice: only the last owner may count the task as done.
      WaitGroup::Token held = std::move(token);
      // A default-constructed token is the target of move assignment.
      WaitGroup::Token last;
      last = std::move(held);
      gate.wait();
      ++finished;
    });
  }
  // Tokens that never reach a task still let the wait end.
  { auto unused = wg.enter(); }
  std::atomic<int> seenByWaiter{-1};
  std::thread waiter([&] {
    wg.wait();
    seenByWaiter = finished.load();
  });
  go.set_value();
  waiter.join();
  // finished is incremented before the task's last token is destroyed, so the waiter must see all
  // four.
  EXPECT_EQ(seenByWaiter.load(), kTasks);
  for (auto& t : threads) t.join();
}

// The text toolbox: each function against the inputs where its rule differs from its
// neighbour's (which white space, which '+', which capital).
TEST(Text, TrimsDecodesAndLowers) {
  // trimASCIISpace also strips \r\n\v\f while trimBlanks strips only space and tab; neither strips
  // the UTF-8 no-break space.
  const struct {
    std::string in;
    std::string asciiSpace, blanks;
  } trims[] = {
      {"  a b\t", "a b", "a b"},
      {"\r\n\v\fx\n", "x", "\r\n\v\fx\n"},
      {"\t \t", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"", "", ""},
  };
  for (const auto& c : trims) {
    EXPECT_EQ(trimASCIISpace(c.in), c.asciiSpace) << testing::PrintToString(c.in);
    EXPECT_EQ(trimBlanks(c.in), c.blanks) << testing::PrintToString(c.in);
  }

  const struct {
    std::string in;
    // Plus::Space turns '+' into a space; hex digits are case-insensitive and a '%' without two
    // hex digits fails the whole decode.
    std::optional<std::string> literal, space;  // nothing: malformed
  } decodes[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%2f%2F%41%7e", "//A~", "//A~"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : decodes) {
    EXPECT_EQ(percentDecode(c.in), c.literal) << c.in;
    EXPECT_EQ(percentDecode(c.in, Plus::Space), c.space) << c.in;
  }
  const std::string_view hex = "0123456789abcdefABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    const auto at = hex.find(static_cast<char>(byte));
    // Digits map to 0–9 and a–f to 10–15; A–F sit at 16–21, so subtracting 6 gives 10–15, e.g. 'B'
    // at 17 gives 11.
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
    EXPECT_EQ(hexValue(static_cast<char>(byte)), want) << byte;
  }

  // Acronym keeping leaves "SSL" and a lone "A" unchanged; neither variant touches the non-ASCII
  // "É".
  const struct {
    std::string in, first, keepingAcronyms;
  } lowers[] = {
      {"Connection refused", "connection refused", "connection refused"},
      {"SSL connect error", "sSL connect error", "SSL connect error"},
      {"A", "a", "A"},
      {"already", "already", "already"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"", "", ""},
  };
  for (const auto& c : lowers) {
    EXPECT_EQ(lowerFirst(c.in), c.first) << c.in;
    EXPECT_EQ(lowerFirstKeepingAcronyms(c.in), c.keepingAcronyms) << c.in;
  }
}

}  // namespace
}  // namespace orvel
