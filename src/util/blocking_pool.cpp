#include "util/blocking_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "util/log.hpp"

namespace orvel {

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
                           int niceIncrement)
    : s_(std::make_shared<State>()) {
  s_->max = maxThreads == 0 ? 1 : maxThreads;
  s_->idle = idleTimeout;
  s_->nice = niceIncrement;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->exited.wait(lock, [&] { return s_->threads == 0; });
}

void BlockingPool::post(std::move_only_function<void()> work) {
  std::lock_guard lock(s_->mu);
  s_->queue.push_back(std::move(work));
  if (s_->queue.size() <= s_->waiting) {
    s_->cv.notify_one();
  } else if (s_->threads < s_->max) {
    ++s_->threads;
    std::thread(worker, s_).detach();
  }
}

std::size_t BlockingPool::threadCount() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

namespace {

// A job that throws has failed on its own; the pool, the process and the jobs queued
// behind it carry on. Jobs whose callers wait on the outcome catch for themselves.
void run(std::move_only_function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logLine(std::string("blocking job failed: ") + e.what());
  } catch (...) {
    logLine("blocking job failed: unknown exception");
  }
}

}  // namespace

void BlockingPool::worker(std::shared_ptr<State> s) {
  // On Linux the nice value belongs to the thread; failing to lower it changes nothing
  // but the priority.
  if (s->nice > 0) {
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), current + s->nice);
  }
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty() && !s->stopping) {
      ++s->waiting;
      s->cv.wait_for(lock, s->idle, [&] { return !s->queue.empty() || s->stopping; });
      --s->waiting;
    }
    if (s->queue.empty()) break;  // stopping, or idle for long enough
    auto work = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    run(work);
    lock.lock();
  }
  --s->threads;
  s->exited.notify_all();
}

}  // namespace orvel
