#pragma once
// One pending asynchronous wait that another thread can complete. The queues and the wake
// signal keep their state under their own mutex and use this to park a coroutine (or any
// Asio completion handler) until a value arrives, with per-operation cancellation so a wait
// can be raced against a timer.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovanel::core::detail {

namespace asio = boost::asio;

// A completion taken from a `Waiter` under its owner's mutex and delivered when this object is
// destroyed. Declared before the lock, it is destroyed after the lock is released: delivering
// can destroy the handler (when its executor has shut down), and a handler's destruction can
// destroy a coroutine frame that locks the same mutex again.
template <class V>
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (f_) f_(ec_, std::move(*v_));
  }

  // Fills an empty completion.
  void set(std::function<void(boost::system::error_code, V)> f, boost::system::error_code ec, V v) {
    f_ = std::move(f);
    ec_ = ec;
    v_.emplace(std::move(v));
  }

 private:
  std::function<void(boost::system::error_code, V)> f_;
  boost::system::error_code ec_;
  std::optional<V> v_;
};

// Holds at most one parked handler of signature void(error_code, V). Every member except
// construction must be called with the owner's mutex held; completions are handed out as a
// `Completion` that delivers once the mutex is released, and they are posted to the handler's
// own executor, so no handler ever runs under that mutex.
template <class V>
class Waiter {
 public:
  bool pending() const { return static_cast<bool>(complete_); }

  // Parks `handler`. `owner_mutex` is the mutex that guards this waiter; `self` keeps the
  // owning state alive for the cancellation callback.
  template <class Handler>
  void park(Handler&& handler, std::mutex& owner_mutex, std::shared_ptr<void> self) {
    static_assert(!std::is_same_v<asio::associated_executor_t<std::decay_t<Handler>>, asio::system_executor>,
                  "a wait needs the executor it completes on: in a parallel group, use core::deferred_on");
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    const std::uint64_t id = ++next_id_;
    complete_ = [ex, h, slot](boost::system::error_code ec, V v) mutable {
      asio::post(ex, [h, slot, ec, v = std::move(v)]() mutable {
        auto s = slot;
        if (s.is_connected()) s.clear();
        (*h)(ec, std::move(v));
      });
    };
    id_ = id;
    if (slot.is_connected()) {
      slot.assign([this, &owner_mutex, self = std::move(self), id](asio::cancellation_type) {
        Completion<V> done;
        std::lock_guard lock(owner_mutex);
        if (complete_ && id_ == id) done.set(take(), asio::error::operation_aborted, V{});
      });
    }
  }

  // Removes the parked handler and gives back its completion function.
  std::function<void(boost::system::error_code, V)> take() {
    auto f = std::move(complete_);
    complete_ = nullptr;
    return f;
  }

  // Moves the parked handler (if any) into `done`, to be completed with `v`.
  void complete(Completion<V>& done, V v) {
    if (complete_) done.set(take(), {}, std::move(v));
  }

 private:
  std::function<void(boost::system::error_code, V)> complete_;
  std::uint64_t id_ = 0;
  std::uint64_t next_id_ = 0;
};

}  // namespace tovanel::core::detail
