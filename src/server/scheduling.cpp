#include "server/scheduling.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "server/async.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"

namespace orvel::server {

namespace asio = boost::asio;
using namespace std::chrono;

ChildSignal::ChildSignal(std::stop_token parent) {
  // Runs at once when the parent has already ended.
  link_.emplace(std::move(parent), [this] { source_.request_stop(); });
}

namespace {

// Keeps a task counted in the wait group for as long as its frame lives: to its end,
// through an exception, or to the destruction of a frame that never ran.
asio::awaitable<void> counted(WaitGroup::Token, asio::awaitable<void> task) {
  co_await std::move(task);
}

// The owners whose measurements are scheduled: those the store holds, and those named in
// ORVEL_OWNERS (comma-separated).
std::set<std::string> scheduledOwners(const store::Store& store) {
  std::set<std::string> owners;
  if (auto listed = store.ListOwners(); listed) {
    owners.insert(listed->begin(), listed->end());
  } else {
    logLine("scheduler owner discovery: " + listed.error().message);
  }
  const std::string extra = env("ORVEL_OWNERS");
  std::size_t start = 0;
  while (start <= extra.size() && !extra.empty()) {
    const std::size_t comma = extra.find(',', start);
    const std::string_view item = trimSpace(std::string_view(extra).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) owners.emplace(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return owners;
}

}  // namespace

nanoseconds schedulerInterval(std::int64_t intervalSeconds) {
  // A century is as good as never, and leaves the clock arithmetic far from overflow
  // (a signed 64-bit count of nanoseconds ends after about 292 years).
  constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  if (intervalSeconds < 60) return seconds(60);
  if (intervalSeconds > kMaxSeconds) return seconds(kMaxSeconds);
  return seconds(intervalSeconds);
}

Scheduling::Scheduling(asio::io_context& context, std::shared_ptr<const store::Store> records,
                       std::shared_ptr<metrics::Metrics> figures, Run runOnce)
    : io_(context),
      store_(std::move(records)),
      metrics_(std::move(figures)),
      run_(std::move(runOnce)) {}

void Scheduling::start(const std::stop_token& ctx) {
  {
    std::lock_guard lock(mu_);
    started_ = ctx;
  }
  for (const auto& owner : scheduledOwners(*store_)) {
    auto list = store_->ListMeasurements(owner);
    if (!list) {
      logLine("scheduler owner " + owner + ": " + list.error().message);
      continue;
    }
    for (const auto& m : *list) schedule(m);
  }
}

void Scheduling::schedule(const model::Measurement& m) {
  std::string key = m.Owner + "/" + m.ID;
  std::shared_ptr<ChildSignal> signal;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasksByKey_.find(key); it != tasksByKey_.end()) {
      it->second->cancel();
      tasksByKey_.erase(it);
    }
    // The latest results of a replaced or disabled definition describe targets that may
    // be gone.
    metrics_->forgetMeasurement(m.Owner, m.ID);
    if (!m.Enabled || !started_) {
      metrics_->scheduledMeasurements(static_cast<std::int64_t>(tasksByKey_.size()));
      return;
    }
    signal = std::make_shared<ChildSignal>(*started_);
    tasksByKey_[key] = signal;
    metrics_->scheduledMeasurements(static_cast<std::int64_t>(tasksByKey_.size()));
  }
  auto t = task(schedulerInterval(m.IntervalSeconds), std::move(signal), m.Owner, m.ID, key);
  asio::co_spawn(asio::make_strand(io_), counted(tasks_.enter(), std::move(t)),
                 logFailure("scheduler " + key));
}

asio::awaitable<void> Scheduling::task(nanoseconds interval, std::shared_ptr<ChildSignal> signal,
                                       std::string owner, std::string id, std::string key) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The signal may end on any thread; the timer is only touched on this task's strand.
  std::stop_callback wake(signal->token(),
                          [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });

  // Ticks fall on start + k * interval. A run that outlasts the interval is followed at
  // once by one more run; the ticks missed meanwhile are dropped.
  auto tick = steady_clock::now() + interval;
  while (!signal->token().stop_requested()) {
    timer->expires_at(tick);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (signal->token().stop_requested()) break;

    // A run that throws is one failed run: the task, and with it the schedule, goes on.
    try {
      MeasureResult done = co_await run_(signal->token(), owner, id);
      if (done.error) logLine("measurement " + key + ": " + done.error->message);
    } catch (...) {
      logLine("measurement " + key + ": " + describe(std::current_exception()));
    }

    const auto now = steady_clock::now();
    tick += interval;
    if (tick <= now) tick += ((now - tick) / interval) * interval;
  }
}

}  // namespace orvel::server
