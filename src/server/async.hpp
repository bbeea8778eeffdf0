#pragma once

// Bridges between the I/O threads' coroutines and work that must not run on them. What
// the work throws is not lost on the way: it is thrown again in the awaiting coroutine.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "util/blocking_pool.hpp"
#include "util/log.hpp"

namespace orvel::server {

namespace detail {

// The completion both bridges use: the exception, or the result. The result travels in
// an optional so that a type without a default value can still complete with an
// exception; use_awaitable rethrows a non-null exception_ptr in the coroutine.
template <class R>
using Completion = void(std::exception_ptr, std::optional<R>);

// Hands (error, result) to handler on ex, the awaiting coroutine's executor.
template <class R, class Handler, class Executor>
void completeOn(const Executor& ex, Handler handler, std::exception_ptr error,
                std::optional<R> result) {
  boost::asio::post(ex, [handler = std::move(handler), error = std::move(error),
                         result = std::move(result)]() mutable {
    std::move(handler)(std::move(error), std::move(result));
  });
}

}  // namespace detail

// Runs f on the blocking pool and resumes the calling coroutine on its own executor
// with f's result, or throws there what f threw.
template <class F>
auto runBlocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value from blocking work");
  std::optional<R> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::Completion<R>>(
          [&pool](auto handler, F fn) {
            auto ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
            pool.post([handler = std::move(handler), fn = std::move(fn), ex]() mutable {
              std::optional<R> value;
              std::exception_ptr error;
              try {
                value.emplace(fn());
              } catch (...) {
                error = std::current_exception();
              }
              detail::completeOn<R>(ex, std::move(handler), std::move(error), std::move(value));
            });
          },
          asio::use_awaitable, std::move(f));
  co_return std::move(*result);
}

// Adapts a callback-style operation start(done) — done called once, from any thread —
// into an awaitable that resumes on the caller's executor. When start throws before it
// calls done, the exception is thrown in the awaiting coroutine.
template <class R, class Start>
boost::asio::awaitable<R> awaitCallback(Start start) {
  namespace asio = boost::asio;
  std::optional<R> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::Completion<R>>(
          [](auto handler, Start s) {
            using Op = decltype(handler);
            auto ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
            // The completion is move-only, the callback type may need to be copyable, and
            // done and a throwing start race for it: whoever comes first completes.
            struct Slot {
              explicit Slot(Op h) : handler(std::move(h)) {}
              Op handler;
              std::atomic<bool> taken{false};
            };
            auto slot = std::make_shared<Slot>(std::move(handler));
            try {
              s([slot, ex](R value) {
                if (slot->taken.exchange(true)) return;
                detail::completeOn<R>(ex, std::move(slot->handler), nullptr,
                                      std::optional<R>(std::move(value)));
              });
            } catch (...) {
              if (!slot->taken.exchange(true)) {
                detail::completeOn<R>(ex, std::move(slot->handler), std::current_exception(),
                                      std::nullopt);
              }
            }
          },
          asio::use_awaitable, std::move(start));
  co_return std::move(*result);
}

// The message of an exception for a log line.
inline std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A completion for co_spawn of a task no one awaits: what the task throws is logged as
// "<context>: <what>" instead of being dropped (or ending the process).
inline auto logFailure(std::string context) {
  return [context = std::move(context)](std::exception_ptr error) {
    if (error) logLine(context + ": " + describe(error));
  };
}

}  // namespace orvel::server
