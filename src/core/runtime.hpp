#pragma once
// The process-wide async runtime: one io_context run by several threads for network work
// and timers, and a thread pool for blocking work (key derivation, file I/O).
//
// The sessions count themselves and the tasks they start among the runtime's running tasks, as
// does a thread that hands those tasks work until it ends (the viewer's decode thread). Dropping
// the runtime first waits for them to end (a few seconds at most), so nothing of a session posts
// to the runtime, or is destroyed by it, while it goes away; the tasks left then (a signalling
// link's reader and writer) only ever hear from the runtime's own threads. Whoever drops the
// runtime ends its sessions first.

#include "core/running.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovanel::core {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }
  RunningTasks& running() { return running_; }

  // How long dropping the runtime waits for its running tasks.
  static constexpr std::chrono::seconds teardown_wait{10};

  // Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    return run_blocking_on(pool_, std::move(fn));
  }

  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> run_blocking_on(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    // Named rather than passed as a temporary: GCC 12 miscompiles a temporary lambda that lives
    // across a co_await (its captured strings end up pointing into a stale copy). Callers inside
    // coroutines must name their lambdas for the same reason.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  }

  // Lets the io threads end once no work is left, and waits for them.
  void shutdown();

 private:
  RunningTasks running_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace tovanel::core
