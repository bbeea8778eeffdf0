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
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable exited;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t waiting = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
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
    Token(Token&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        group_ = std::exchange(other.group_, nullptr);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    friend class WaitGroup;
    explicit Token(WaitGroup& group) : group_(&group) {}
    void release() {
      if (group_) std::exchange(group_, nullptr)->done();
    }
    WaitGroup* group_ = nullptr;
  };

  // add(1) now, done() when the token goes: take it where the task is started.
  [[nodiscard]] Token enter() {
    add(1);
    return Token(*this);
  }

  void add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  long count_ = 0;
};

}  // namespace orvel
