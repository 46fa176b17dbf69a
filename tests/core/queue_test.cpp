#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "core/wake.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

using namespace tovanel::core;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

template <class F>
auto run_coro(Runtime& rt, F f) {
  return asio::co_spawn(rt.executor(), std::move(f), asio::use_future).get();
}

}  // namespace

TEST(Queue, ReceiverSeesClosedOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = make_queue<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_TRUE(tx2.send(2));
  tx2.reset();
  EXPECT_FALSE(rx.is_closed());  // items still queued
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.receive_blocking(), 2);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Queue, SenderSeesReceiverGone) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Queue, CoroutineReceivesInOrderThenClosed) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  auto got = run_coro(rt, [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  });
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, ReceiveRacedAgainstTimerIsCancelledCleanlyAndQueueStaysUsable) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>();
  auto outcome = run_coro(rt, [&rx]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  });
  EXPECT_EQ(outcome, 1);  // the timer won
  EXPECT_TRUE(tx.send(7));
  auto v = run_coro(rt, [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
  EXPECT_EQ(v, 7);  // nothing was swallowed by the cancelled wait
}

// Tasks race a queue against a wake signal in a parallel group. Each wait's completion, and with
// it the group's cancellation of the other wait, must run on the task's strand: anywhere else it
// races the task's own steps and the other wait's end.
TEST(Queue, WaitsRacedInAParallelGroupCompleteOnTheTasksStrand) {
  Runtime rt(4, 1);
  auto strand = asio::make_strand(rt.io());
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = make_queue<int>();
    WakeSignal wake;
    std::atomic<int> off_strand{0};
    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          auto first_ends_all = [&](auto&&...) {
            if (!strand.running_in_this_thread()) ++off_strand;
            return asio::cancellation_type::terminal;
          };
          co_await asio::experimental::make_parallel_group(rx.async_receive(deferred_on(ex)),
                                                           wake.async_wait(deferred_on(ex)))
              .async_wait(first_ends_all, asio::use_awaitable);
        },
        asio::use_future);
    if (round % 2 == 0) {
      tx.send(round);
    } else {
      wake.notify();
    }
    done.get();
    EXPECT_EQ(off_strand.load(), 0) << "round " << round;
  }
}

TEST(BoundedQueue, BlockingSendWaitsForSpaceAndEndsWhenReceiverGoes) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::ok);
  EXPECT_EQ(tx.try_send(2), SendResult::ok);
  EXPECT_EQ(tx.try_send(3), SendResult::full);

  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send_blocking(3));
    sent = true;
    EXPECT_FALSE(tx.send_blocking(4));  // blocks on a full queue until the receiver closes
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive(), 1);
  while (!sent) std::this_thread::sleep_for(1ms);
  rx.close();
  t.join();
}

// Items that go stale: a full queue lets its oldest item go for the newest.
TEST(BoundedQueue, SendDroppingOldestKeepsTheNewest) {
  auto [tx, rx] = make_bounded_queue<int>(3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send_dropping_oldest(i));
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), 5);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  rx.close();
  EXPECT_FALSE(tx.send_dropping_oldest(6));
}

TEST(Queue, ReceiveForReportsTimeoutItemAndClosed) {
  auto [tx, rx] = make_queue<int>();
  int v = 0;
  EXPECT_EQ(rx.receive_for(5ms, v), Receiver<int>::Wait::timeout);
  tx.send(9);
  EXPECT_EQ(rx.receive_for(5ms, v), Receiver<int>::Wait::item);
  EXPECT_EQ(v, 9);
  tx.reset();
  EXPECT_EQ(rx.receive_for(5ms, v), Receiver<int>::Wait::closed);
}

// Tearing down an io_context destroys the suspended tasks. When the last sender lives in one of
// them, closing the queue hands "closed" to a receiving task whose executor has gone; its frame
// (and with it the receiver, which locks the queue) is destroyed on the spot. That must not
// happen under the queue's lock.
TEST(Queue, TearingDownTheContextWithTasksOnBothEndsDoesNotDeadlock) {
  auto done = std::async(std::launch::async, [] {
    asio::io_context io;
    auto [tx, rx] = make_queue<std::string>();
    // A strand destroys what is posted to it once it has shut down.
    asio::co_spawn(
        asio::make_strand(io),
        [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (co_await rx.receive()) {
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
          co_await timer.async_wait(asio::use_awaitable);
          tx.send("never");
        },
        asio::detached);
    io.run_for(50ms);
  });
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}
