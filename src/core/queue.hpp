#pragma once
// Queues between tasks and threads.
//
// `make_queue` gives an unbounded queue: a send never waits, so tasks on the runtime can send
// without blocking. `make_bounded_queue` gives a queue of fixed capacity for media threads,
// which send with `send_blocking` and so are held back when the consumer is slow, or with
// `send_dropping_oldest` when an item that waits too long is worth nothing.
//
// The receiver sees "closed" (an empty optional) once every sender is gone and every queued
// item was taken; a sender sees "closed" (false) once the receiver is gone. Senders are
// copyable; the receiver is move-only. Receiving works from coroutines (`receive`, or
// `async_receive` with `deferred_on` when a task races it in a parallel group), from threads
// (`receive_blocking`, `receive_for`) and without waiting (`try_receive`).

#include "core/deferred_on.hpp"
#include "core/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovanel::core {

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0 means unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::condition_variable item_or_close;   // blocking receivers
  std::condition_variable space_or_close;  // blocking senders of a bounded queue
  Waiter<std::optional<T>> waiter;

  bool closed_for_receiver() const { return senders == 0 && items.empty(); }
  bool full() const { return capacity != 0 && items.size() >= capacity; }

  using Done = Completion<std::optional<T>>;

  // Hands the front item (or "closed") to a parked receiver, delivered through `done` once the
  // caller has released the mutex. Mutex held.
  void feed_waiter(Done& done) {
    if (!waiter.pending()) return;
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      space_or_close.notify_one();
      waiter.complete(done, std::optional<T>(std::move(v)));
    } else if (senders == 0) {
      waiter.complete(done, std::nullopt);
    }
  }
};

}  // namespace detail

enum class SendResult { ok, full, closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the receiver sees "closed" when it was the last.
  void reset() {
    if (!s_) return;
    typename detail::QueueState<T>::Done done;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) {
        s_->item_or_close.notify_all();
        s_->feed_waiter(done);
      }
    }
    s_.reset();
  }

  // Never waits. On a bounded queue that is full the item is refused with `full`.
  SendResult try_send(T v) {
    if (!s_) return SendResult::closed;
    typename detail::QueueState<T>::Done done;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return SendResult::closed;
    if (s_->full()) return SendResult::full;
    s_->items.push_back(std::move(v));
    s_->item_or_close.notify_one();
    s_->feed_waiter(done);
    return SendResult::ok;
  }

  // For unbounded queues: never waits. False when the receiver is gone.
  bool send(T v) { return try_send(std::move(v)) == SendResult::ok; }

  // For a bounded queue of items that go stale, such as pictures: never waits; when the queue
  // is full, its oldest item makes room. False when the receiver is gone.
  bool send_dropping_oldest(T v) {
    if (!s_) return false;
    std::optional<T> dropped;  // let go of after the mutex
    typename detail::QueueState<T>::Done done;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return false;
    if (s_->full()) {
      dropped.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->items.push_back(std::move(v));
    s_->item_or_close.notify_one();
    s_->feed_waiter(done);
    return true;
  }

  // Waits while a bounded queue is full. False when the receiver is gone. For threads only.
  bool send_blocking(T v) {
    if (!s_) return false;
    typename detail::QueueState<T>::Done done;
    std::unique_lock lock(s_->mutex);
    s_->space_or_close.wait(lock, [&] { return !s_->receiver_alive || !s_->full(); });
    if (!s_->receiver_alive) return false;
    s_->items.push_back(std::move(v));
    s_->item_or_close.notify_one();
    s_->feed_waiter(done);
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Gives up the queue: senders see "closed" and queued items are dropped.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->space_or_close.notify_all();
    }
    s_.reset();
  }

  // Completion signature void(error_code, optional<T>); empty optional means closed.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          if (!s) {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, std::optional<T>{});
            });
            return;
          }
          typename detail::QueueState<T>::Done done;
          std::lock_guard lock(s->mutex);
          s->waiter.park(std::move(handler), s->mutex, s);
          s->feed_waiter(done);
        },
        token);
  }

  boost::asio::awaitable<std::optional<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mutex);
    return pop_locked();
  }

  // Waits for an item; empty when closed. For threads only.
  std::optional<T> receive_blocking() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mutex);
    s_->item_or_close.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }

  enum class Wait { item, timeout, closed };

  // Waits up to `timeout` for an item. For threads only.
  template <class Rep, class Period>
  Wait receive_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    if (!s_) return Wait::closed;
    std::unique_lock lock(s_->mutex);
    s_->item_or_close.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (auto v = pop_locked()) {
      out = std::move(*v);
      return Wait::item;
    }
    return s_->senders == 0 ? Wait::closed : Wait::timeout;
  }

  // True once every sender is gone and nothing is left to take.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->closed_for_receiver();
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->space_or_close.notify_one();
    return v;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tovanel::core
