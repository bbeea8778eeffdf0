#pragma once

// Bridges between the I/O threads' coroutines and work that must not run on them.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>

#include "util/blocking_pool.hpp"

namespace orvel::server {

// Runs f on the blocking pool and resumes the calling coroutine on its own executor
// with f's result.
template <class F>
auto runBlocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value from blocking work");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool](auto handler, F fn) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        pool.post([handler = std::move(handler), fn = std::move(fn), ex]() mutable {
          R result = fn();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// Adapts a callback-style operation start(done) — done called once, from any thread —
// into an awaitable that resumes on the caller's executor.
template <class R, class Start>
boost::asio::awaitable<R> awaitCallback(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, Start s) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        // The completion is move-only; the callback type may need to be copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        s([shared, ex](R result) {
          asio::post(ex, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace orvel::server
