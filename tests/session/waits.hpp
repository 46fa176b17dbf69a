#pragma once
// Waiting in the session tests: running a coroutine on the runtime until it ends, and taking one
// item from a queue within a time limit.

#include "core/queue.hpp"
#include "core/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovanel::testsupport {

// Runs the coroutine that `f` starts on a strand of `rt` (as the program runs each session) and
// gives its result once it has ended.
template <class F>
auto run_to_end(core::Runtime& rt, F f) {
  using T = typename std::invoke_result_t<F>::value_type;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(f), boost::asio::use_future).get();
  } else {
    // Results have no empty state, which a future needs: carry them in an optional.
    return boost::asio::co_spawn(
               boost::asio::make_strand(rt.io()),
               [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<T>> {
                 co_return co_await f();
               },
               boost::asio::use_future)
        .get()
        .value();
  }
}

// The next item of `rx`, or none when none comes within `limit` (or the queue is closed).
template <class T>
std::optional<T> receive_within(core::Receiver<T>& rx, std::chrono::milliseconds limit) {
  T v;
  if (rx.receive_for(limit, v) != core::Receiver<T>::Wait::item) return std::nullopt;
  return v;
}

}  // namespace tovanel::testsupport
