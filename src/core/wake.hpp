#pragma once
// A one-permit wake signal: `notify` leaves one permit (several notifies still leave one),
// a wait takes it. A wake given before anyone waits is kept, so a waiter never misses it.
// Waits work from coroutines (`wait`, or `async_wait` with `deferred_on` when a task races it in
// a parallel group) and threads (`wait_for`).

#include "core/deferred_on.hpp"
#include "core/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tovanel::core {

class WakeSignal {
 public:
  WakeSignal() : s_(std::make_shared<State>()) {}

  void notify() const {
    detail::Completion<bool> done;
    std::lock_guard lock(s_->mutex);
    if (s_->waiter.pending()) {
      s_->waiter.complete(done, true);
    } else {
      s_->permit = true;
      s_->cv.notify_one();
    }
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [s = s_](auto handler) {
          detail::Completion<bool> done;
          std::lock_guard lock(s->mutex);
          s->waiter.park(std::move(handler), s->mutex, s);
          if (s->permit) {
            s->permit = false;
            s->waiter.complete(done, true);
          }
        },
        token);
  }

  boost::asio::awaitable<void> wait() const {
    co_await async_wait(boost::asio::use_awaitable);
  }

  // True when woken within `timeout`. For threads only.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->permit; })) return false;
    s_->permit = false;
    return true;
  }

  // Takes the permit if there is one, without waiting.
  bool try_take() const {
    std::lock_guard lock(s_->mutex);
    bool had = s_->permit;
    s_->permit = false;
    return had;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool permit = false;
    detail::Waiter<bool> waiter;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tovanel::core
