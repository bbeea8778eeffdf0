#include "server/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvel::server {
namespace {

namespace asio = boost::asio;

// What a coroutine ended with: its value, or the message of what it threw.
struct Outcome {
  std::optional<std::string> value;
  std::optional<std::string> thrown;
};

Outcome runToEnd(std::function<asio::awaitable<std::string>()> body) {
  asio::io_context ioc;
  Outcome out;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr error, std::string value) {
    if (error) {
      out.thrown = describe(error);
    } else {
      out.value = std::move(value);
    }
  });
  // Returns once the coroutine is done: until then the work on the pool keeps it busy.
  ioc.run();
  return out;
}

// A value type without a default: the failure path must not need to make one.
struct NoDefault {
  explicit NoDefault(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST(Async, RunBlockingGivesBackTheResultOrWhatWasThrown) {
  BlockingPool pool(2);
  const struct {
    const char* name;
    std::function<asio::awaitable<std::string>()> body;
    Outcome want;
  } cases[] = {
      {"value",
       [&]() -> asio::awaitable<std::string> {
         co_return co_await runBlocking(pool, [] { return std::string("done"); });
       },
       {"done", std::nullopt}},
      {"type without a default",
       [&]() -> asio::awaitable<std::string> {
         co_return (co_await runBlocking(pool, [] { return NoDefault("made"); })).text;
       },
       {"made", std::nullopt}},
      {"std::exception",
       [&]() -> asio::awaitable<std::string> {
         co_await runBlocking(pool, []() -> int { throw std::runtime_error("x"); });
         co_return "not reached";
       },
       {std::nullopt, "x"}},
      {"anything else",
       [&]() -> asio::awaitable<std::string> {
         co_await runBlocking(pool, []() -> NoDefault { throw 7; });
         co_return "not reached";
       },
       {std::nullopt, "unknown exception"}},
      {"caught in the coroutine",
       [&]() -> asio::awaitable<std::string> {
         try {
           co_await runBlocking(pool, []() -> int { throw std::out_of_range("late"); });
         } catch (const std::out_of_range& e) {
           co_return std::string("caught ") + e.what();
         }
         co_return "not reached";
       },
       {"caught late", std::nullopt}},
  };
  for (const auto& c : cases) {
    const Outcome got = runToEnd(c.body);
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.thrown, c.want.thrown) << c.name;
  }
}

TEST(Async, AwaitCallbackGivesBackTheResultOrWhatStartThrew) {
  using Done = std::function<void(NoDefault)>;
  const struct {
    const char* name;
    std::function<void(Done)> start;
    Outcome want;
  } cases[] = {
      {"done from another thread",
       [](Done done) { std::thread([done] { done(NoDefault("called back")); }).detach(); },
       {"called back", std::nullopt}},
      {"start throws",
       [](Done) { throw std::runtime_error("refused"); },
       {std::nullopt, "refused"}},
      // Once done has run, the result stands.
      {"start throws after done",
       [](Done done) {
         done(NoDefault("first"));
         throw std::runtime_error("too late");
       },
       {"first", std::nullopt}},
  };
  for (const auto& c : cases) {
    const Outcome got = runToEnd([&]() -> asio::awaitable<std::string> {
      co_return (co_await awaitCallback<NoDefault>(c.start)).text;
    });
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.thrown, c.want.thrown) << c.name;
  }
}

TEST(Async, LogFailureLogsOnlyWhatWasThrown) {
  asio::io_context ioc;
  testing::internal::CaptureStderr();
  asio::co_spawn(
      ioc, []() -> asio::awaitable<void> { co_return; }, logFailure("quiet task"));
  asio::co_spawn(
      ioc,
      []() -> asio::awaitable<void> {
        throw std::runtime_error("lost");
        co_return;
      },
      logFailure("scheduler acme/home"));
  ioc.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" scheduler acme/home: lost\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("quiet task"), std::string::npos) << err;
}

// The scheduler's way of counting a task: the token lives in the coroutine's frame.
asio::awaitable<void> countedTask(WaitGroup::Token, bool fail) {
  if (fail) throw std::runtime_error("run failed");
  co_return;
}

TEST(Async, ATaskHoldingATokenIsCountedOutHoweverItEnds) {
  auto wg = std::make_shared<WaitGroup>();
  testing::internal::CaptureStderr();
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, countedTask(wg->enter(), false), logFailure("finishing task"));
    asio::co_spawn(ioc, countedTask(wg->enter(), true), logFailure("failing task"));
    ioc.run();
    // This one never runs: the context goes away first, and the frame with it.
    asio::co_spawn(ioc, countedTask(wg->enter(), false), logFailure("unstarted task"));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" failing task: run failed\n"), std::string::npos) << err;

  // A count left behind would block the wait for good; the waiting thread owns what it
  // needs, so a failure here does not leave it pointing at freed memory.
  std::promise<void> waited;
  auto done = waited.get_future();
  std::thread([wg, waited = std::move(waited)]() mutable {
    wg->wait();
    waited.set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace orvel::server
