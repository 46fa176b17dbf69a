/*
 * Exercises a signal that stores at most one permit, through timed blocking waits, a coroutine
 * woken from another thread, and a coroutine wait that loses a race. The lambdas capture the
 * signal by value, so these tests need its copies to share one state.
 */
#include "core/runtime.hpp"
#include "core/wake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>

using namespace tovanel::core;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(WakeSignal, KeepsOnePermitGivenBeforeTheWait) {
  WakeSignal s;
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(0ms));
  EXPECT_FALSE(s.wait_for(5ms));  // several notifies leave one permit
}

TEST(WakeSignal, WakesAWaitingCoroutineFromAnotherThread) {
  Runtime rt(2, 1);
  WakeSignal s;
  auto fut = asio::co_spawn(rt.executor(), [s]() -> asio::awaitable<void> { co_await s.wait(); },
                            asio::use_future);
  // Lets the coroutine reach its wait first; if it is late, the stored permit still ends the wait.
  std::this_thread::sleep_for(10ms);
  std::thread([s] { s.notify(); }).join();
  EXPECT_EQ(fut.wait_for(2s), std::future_status::ready);
}

TEST(WakeSignal, CancelledWaitDoesNotEatALaterPermit) {
  Runtime rt(2, 1);
  WakeSignal s;
  auto idx = asio::co_spawn(
                 rt.executor(),
                 [s]() -> asio::awaitable<std::size_t> {
                   asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
                   auto r = co_await (s.wait() || t.async_wait(asio::use_awaitable));
                   co_return r.index();
                 },
                 asio::use_future)
                 .get();
  // Index 1 is the timer branch: nothing had notified, so the 10 ms timer won and the wait was
  // cancelled.
  EXPECT_EQ(idx, 1u);
  s.notify();
  EXPECT_TRUE(s.try_take());
}
