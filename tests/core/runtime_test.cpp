#include "core/runtime.hpp"
#include "core/queue.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tovanel::core;
using namespace std::chrono_literals;

namespace {

void spin_for(std::chrono::nanoseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Returns once everything posted to the pool before the call has run.
void drain(asio::thread_pool& pool, unsigned threads) {
  auto all_busy = std::make_shared<std::latch>(threads);
  std::vector<std::future<void>> done;
  for (unsigned i = 0; i < threads; ++i)
    done.push_back(asio::post(pool, asio::use_future([all_busy] { all_busy->arrive_and_wait(); })));
  for (auto& d : done) d.get();
}

bool aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Blocking work that records how far it got: 1 while it runs, 2 once it finished.
struct Job {
  std::shared_ptr<std::atomic<int>> progress = std::make_shared<std::atomic<int>>(0);
  std::chrono::nanoseconds length{};

  int operator()() const {
    progress->store(1);
    spin_for(length);
    progress->store(2);
    return 7;
  }
};

enum class Ending { value, aborted, wrong };

}  // namespace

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

TEST(Runtime, BlockingWorkHandsBackItsValueOrItsException) {
  Runtime rt(1, 1);
  struct Taken {
    explicit Taken(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
  };
  auto run = [&rt]() -> asio::awaitable<int> {
    auto make = [] { return Taken(5); };
    Taken taken = co_await rt.run_blocking(make);
    int seen = 0;
    auto set = [&seen] { seen = 2; };
    co_await rt.run_blocking(set);
    auto fail = []() -> int { throw std::runtime_error("broken"); };
    try {
      co_await rt.run_blocking(fail);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "broken") co_return *taken.value + seen;
    }
    co_return 0;
  };
  EXPECT_EQ(asio::co_spawn(rt.executor(), std::move(run), asio::use_future).get(), 7);
}

// A waiter cancelled while the pool is busy with other work gives up at once, and its work
// never runs.
TEST(Runtime, CancellingAWaiterWithdrawsBlockingWorkThatHasNotStarted) {
  Runtime rt(1, 1);
  std::promise<void> release;
  asio::post(rt.blocking_pool(), [held = release.get_future()] { held.wait(); });
  Job job;
  auto waiter = [&rt, job]() -> asio::awaitable<bool> {
    try {
      co_await rt.run_blocking(job);
    } catch (const boost::system::system_error& e) {
      co_return aborted(e);
    }
    co_return false;
  };
  auto strand = asio::make_strand(rt.io());
  asio::cancellation_signal cancel;
  auto ended = asio::co_spawn(strand, std::move(waiter),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  release.set_value();
  drain(rt.blocking_pool(), 1);
  EXPECT_EQ(job.progress->load(), 0);
}

// Work that has started runs to its end: the cancelled waiter gets its value, and only its
// next wait ends with the cancellation.
TEST(Runtime, CancellingAWaiterWaitsForBlockingWorkThatHasStarted) {
  Runtime rt(2, 1);
  auto strand = asio::make_strand(rt.io());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto waiter = [&rt, strand, cancel]() -> asio::awaitable<std::pair<int, bool>> {
    auto job = [strand, cancel] {
      asio::post(strand, asio::use_future([cancel] { cancel->emit(asio::cancellation_type::terminal); }))
          .get();
      return 7;
    };
    const int value = co_await rt.run_blocking(job);
    bool stopped = false;
    try {
      co_await asio::post(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      stopped = aborted(e);
    }
    co_return std::pair(value, stopped);
  };
  auto ended = asio::co_spawn(strand, std::move(waiter),
                              asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  EXPECT_EQ(ended.get(), std::pair(7, true));
}

// The waiter on the blocking pool is cancelled on its own strand at every moment around its
// work: before the work starts (the pool busy with other work), while it runs, after it ended
// and before the waiter resumed; half the rounds wait by racing the work against a timer. A
// cancellation that reached into the pool's side after the work completed would touch freed
// memory, which the sanitizers report. Work that started is waited for, so when the wait is
// over the work has either finished or never runs.
TEST(Runtime, CancellingAWaiterOfBlockingWorkAtAnyMoment) {
  using namespace asio::experimental::awaitable_operators;
  constexpr unsigned pool_threads = 2;
  constexpr int lanes = 2;
  constexpr int rounds_per_lane = 2000;
  Runtime rt(2, pool_threads);
  std::vector<std::shared_ptr<std::atomic<int>>> withdrawn;
  std::mutex withdrawn_mutex;

  auto lane = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto strand = asio::make_strand(rt.io());
    for (int round = 0; round < rounds_per_lane; ++round) {
      Job job{.length = std::chrono::microseconds(random() % 40)};
      const auto delay = std::chrono::microseconds(random() % 80);
      const bool race_timer = round % 2 == 1;
      if (random() % 4 == 0) asio::post(rt.blocking_pool(), [job] { spin_for(job.length); });

      auto waiter = [&rt, job, delay, race_timer]() -> asio::awaitable<Ending> {
        if (race_timer) {
          asio::steady_timer timer(co_await asio::this_coro::executor, delay);
          auto either = rt.run_blocking(job) || timer.async_wait(asio::use_awaitable);
          try {
            auto got = co_await std::move(either);
            if (got.index() == 0)
              co_return std::get<0>(got) == 7 && job.progress->load() == 2 ? Ending::value : Ending::wrong;
          } catch (const std::exception&) {
            // Both branches were cancelled.
          }
          // The work lost the race: it has finished or never starts, but never still runs.
          const int progress = job.progress->load();
          co_return progress == 2 ? Ending::value : progress == 0 ? Ending::aborted : Ending::wrong;
        }
        try {
          const int v = co_await rt.run_blocking(job);
          co_return v == 7 && job.progress->load() == 2 ? Ending::value : Ending::wrong;
        } catch (const boost::system::system_error& e) {
          if (!aborted(e)) throw;
        }
        co_return job.progress->load() == 0 ? Ending::aborted : Ending::wrong;
      };
      auto cancel = std::make_shared<asio::cancellation_signal>();
      auto ended = std::make_shared<std::promise<Ending>>();
      auto outcome = ended->get_future();
      asio::co_spawn(
          strand, std::move(waiter),
          asio::bind_cancellation_slot(cancel->slot(), [cancel, ended](std::exception_ptr e, Ending how) {
            if (e) {
              ended->set_exception(e);
            } else {
              ended->set_value(how);
            }
          }));
      asio::post(strand, [cancel, delay] {
        spin_for(delay);
        cancel->emit(asio::cancellation_type::terminal);
      });
      ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
      const Ending how = outcome.get();
      ASSERT_NE(how, Ending::wrong) << "round " << round << " of lane " << seed;
      if (how == Ending::aborted) {
        std::lock_guard lock(withdrawn_mutex);
        withdrawn.push_back(job.progress);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < lanes; ++i) threads.emplace_back(lane, i + 1);
  for (auto& t : threads) t.join();

  drain(rt.blocking_pool(), pool_threads);
  for (const auto& progress : withdrawn) EXPECT_EQ(progress->load(), 0);
}

// Dropping the runtime while tasks wait on the blocking pool: some are cancelled just before,
// and the runtime waits for them; the others it stops in the middle of their waits.
TEST(Runtime, DroppingItWhileTasksWaitOnTheBlockingPool) {
  std::mt19937 random(1);
  for (int round = 0; round < 200; ++round) {
    Runtime rt(2, 2);
    std::vector<
        std::pair<asio::strand<asio::io_context::executor_type>, std::shared_ptr<asio::cancellation_signal>>>
        counted;
    for (int i = 0; i < 4; ++i) {
      auto strand = asio::make_strand(rt.io());
      Job job{.length = std::chrono::microseconds(random() % 50)};
      auto loop = [&rt, job]() -> asio::awaitable<void> {
        for (;;) co_await rt.run_blocking(job);
      };
      if (i % 2 == 0) {
        asio::co_spawn(strand, std::move(loop), asio::detached);
        continue;
      }
      auto cancel = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(strand, std::move(loop),
                     asio::bind_cancellation_slot(
                         cancel->slot(), [cancel, token = rt.running().enter()](std::exception_ptr) {}));
      counted.emplace_back(strand, cancel);
    }
    spin_for(std::chrono::microseconds(random() % 500));
    for (auto& [strand, cancel] : counted)
      asio::post(strand, [cancel = cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
}
