#include "util/blocking_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "util/log.hpp"

namespace orvel {

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
                           int niceIncrement)
    : state_(std::make_shared<State>()) {
  state_->max = maxThreads == 0 ? 1 : maxThreads;
  state_->idle = idleTimeout;
  state_->nice = niceIncrement;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->workReady.notify_all();
  state_->exited.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::post(std::move_only_function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(work));
  if (state_->queue.size() <= state_->waiting) {
    state_->workReady.notify_one();
  } else if (state_->threads < state_->max) {
    ++state_->threads;
    std::thread(worker, state_).detach();
  }
}

std::size_t BlockingPool::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {

// A job that throws has failed on its own; the pool, the process and the jobs queued
// behind it carry on. Jobs whose callers wait on the outcome catch for themselves.
void run(std::move_only_function<void()>& work) {
  try {
    work();
  } catch (const std::exception& failure) {
    logLine(std::string("blocking job failed: ") + failure.what());
  } catch (...) {
    logLine("blocking job failed: unknown exception");
  }
}

}  // namespace

void BlockingPool::worker(std::shared_ptr<State> state) {
  // On Linux the nice value belongs to the thread; failing to lower it changes nothing
  // but the priority.
  if (state->nice > 0) {
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), current + state->nice);
  }
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->waiting;
      state->workReady.wait_for(lock, state->idle,
                                [&] { return !state->queue.empty() || state->stopping; });
      --state->waiting;
    }
    if (state->queue.empty()) break;  // stopping, or idle for long enough
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    run(work);
    lock.lock();
  }
  --state->threads;
  state->exited.notify_all();
}

}  // namespace orvel
