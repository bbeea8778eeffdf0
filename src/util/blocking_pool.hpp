#pragma once

// A pool for blocking work (file I/O, name resolution, report building) that grows on
// demand up to a bound and lets idle threads go: an idle server holds no pool threads,
// a busy one at most `maxThreads`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvel {

class BlockingPool {
 public:
  // niceIncrement > 0 runs the pool's threads at a lower scheduling priority, so heavy
  // blocking work yields the processor to threads that answer requests.
  explicit BlockingPool(std::size_t maxThreads,
                        std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                        int niceIncrement = 0);
  // Runs what is queued, then joins every thread.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> work);

  std::size_t threadCount() const;

 private:
  // Shared with the detached workers so that none of them touches freed memory while
  // the pool is being destroyed.
  struct State {
    std::size_t max;
    std::chrono::milliseconds idle;
    int nice = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable exited;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t waiting = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
};

// Counts running tasks; wait() returns when the count is back at zero. Adding after a
// wait has begun is allowed.
class WaitGroup {
 public:
  // One task's place in the count, given back when the token (or the one it was moved
  // into) is destroyed: a task that throws, or is dropped before it ever runs, still
  // lets wait() return.
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : wg_(std::exchange(other.wg_, nullptr)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        wg_ = std::exchange(other.wg_, nullptr);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    friend class WaitGroup;
    explicit Token(WaitGroup& wg) : wg_(&wg) {}
    void release() {
      if (wg_) std::exchange(wg_, nullptr)->done();
    }
    WaitGroup* wg_ = nullptr;
  };

  // add(1) now, done() when the token goes: take it where the task is started.
  [[nodiscard]] Token enter() {
    add(1);
    return Token(*this);
  }

  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace orvel
