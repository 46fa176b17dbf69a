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

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovanel::core {

namespace asio = boost::asio;

namespace detail {

// What blocking work hands back; work that gives nothing hands back an empty value.
template <class F>
using BlockingValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

// One piece of blocking work, shared by the pool thread that runs it and the coroutine that
// waits for it. The waiter's cancellation never crosses to the pool: it only withdraws work
// that has not started, under this object's mutex, on the waiter's own executor. Work that has
// started runs to its end and the waiter gets its result, so a waiter that goes on knows the
// work is over. Nothing of the waiter is touched from the pool thread except the completion
// posted back to the waiter's executor, which holds that executor's work until it has run.
template <class F, class Handler>
class BlockingCall : public std::enable_shared_from_this<BlockingCall<F, Handler>> {
 public:
  using Value = std::optional<BlockingValue<F>>;

  BlockingCall(F fn, Handler handler)
      : fn_(std::move(fn)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        work_(
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void start(asio::thread_pool& pool) {
    if (slot_.is_connected()) {
      slot_.assign([self = this->shared_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        // Held here: the completion this posts can clear the slot that owns `self`.
        auto call = self;
        call->withdraw();
      });
    }
    asio::post(pool, Runner(this->shared_from_this()));
  }

 private:
  // The pool's task: runs the work, or withdraws it when it is dropped without running (a
  // pool that was stopped).
  class Runner {
   public:
    explicit Runner(std::shared_ptr<BlockingCall> call) : call_(std::move(call)) {}
    Runner(Runner&&) noexcept = default;
    Runner& operator=(Runner&&) = delete;
    ~Runner() {
      if (call_) call_->withdraw();
    }
    void operator()() { std::exchange(call_, nullptr)->run(); }

   private:
    std::shared_ptr<BlockingCall> call_;
  };

  void run() {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      started_ = true;
    }
    std::exception_ptr error;
    Value value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        (*fn_)();
        value.emplace();
      } else {
        value.emplace((*fn_)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Let go of what the work holds before its waiter goes on.
    fn_.reset();
    deliver(take_handler(), error, std::move(value));
  }

  void withdraw() {
    std::unique_lock lock(mutex_);
    if (started_ || !handler_) return;
    auto handler = std::exchange(handler_, std::nullopt);
    lock.unlock();
    // The pool's task, when it comes, finds no waiter and leaves the work alone.
    fn_.reset();
    deliver(std::move(handler),
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Value{});
  }

  std::optional<Handler> take_handler() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }

  // Called once, by whoever took the handler.
  void deliver(std::optional<Handler> handler, std::exception_ptr error, Value value) {
    auto work = std::move(work_);
    asio::post(work,
               [handler = std::move(*handler), slot = slot_, error, value = std::move(value)]() mutable {
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(error, std::move(value));
               });
  }

  using Work =
      std::decay_t<typename asio::prefer_result<asio::associated_executor_t<Handler>,
                                                asio::execution::outstanding_work_t::tracked_t>::type>;

  std::optional<F> fn_;
  asio::cancellation_slot slot_;
  Work work_;
  std::mutex mutex_;
  bool started_ = false;
  std::optional<Handler> handler_;
};

}  // namespace detail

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

  // Runs `fn` on the blocking pool and resumes the caller on its own executor with the result,
  // or with the exception `fn` threw. Cancelling the caller withdraws work that has not started
  // (operation_aborted); work that has started is waited for, and its result comes back.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    return run_blocking_on(pool_, std::move(fn));
  }

  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> run_blocking_on(asio::thread_pool& pool, F fn) {
    using Value = std::optional<detail::BlockingValue<F>>;
    // Named rather than passed as temporaries: GCC 12 miscompiles a temporary lambda that lives
    // across a co_await (its captured strings end up pointing into a stale copy). Callers inside
    // coroutines must name their lambdas for the same reason.
    auto start = [&pool, fn = std::move(fn)](auto handler) mutable {
      using Call = detail::BlockingCall<F, decltype(handler)>;
      std::make_shared<Call>(std::move(fn), std::move(handler))->start(pool);
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
        std::move(start), asio::use_awaitable);
    auto out = co_await std::move(waiting);
    if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*out);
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
