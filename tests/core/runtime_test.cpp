#include "core/runtime.hpp"
#include "core/queue.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <optional>
#include <thread>

using namespace tovanel::core;
using namespace std::chrono_literals;

TEST(RunningTasks, CountsTokensUntilTheLastCopyGoes) {
  RunningTasks::Token late;
  {
    RunningTasks running;
    EXPECT_TRUE(running.wait_idle(0ms));
    auto a = running.enter();
    auto copy = a;
    late = running.enter();
    EXPECT_EQ(running.count(), 2u);
    a.reset();
    EXPECT_EQ(running.count(), 2u);
    copy.reset();
    EXPECT_EQ(running.count(), 1u);
    EXPECT_FALSE(running.wait_idle(10ms));
  }
  // Outliving the counter harms nothing.
  late.reset();
}

// A task that another thread hands work to finishes before the runtime goes: it is neither
// destroyed half-way nor resumed on a runtime that has gone.
TEST(Runtime, DroppingItWaitsForItsRunningTasks) {
  auto [tx, rx] = make_queue<int>();
  std::atomic<bool> finished{false};
  std::thread feeder;
  {
    Runtime rt(2, 1);
    asio::co_spawn(
        asio::make_strand(rt.io()),
        [rx = std::move(rx), &finished]() mutable -> asio::awaitable<void> {
          co_await rx.receive();
          finished = true;
        },
        rt.running().until_done());
    feeder = std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(100ms);
      tx.send(1);
    });
  }
  EXPECT_TRUE(finished);
  feeder.join();
}
