#pragma once
// Waiting on several queues at once without losing an item: each source gets a small task
// that moves its items (and finally its close) into one merged queue, which the owner reads.
// Racing two receives against each other would drop the item of the receive that lost the race.
// The small tasks count among the runtime's running tasks: their sources are fed from other
// threads too, which must never hand them an item while the runtime goes away.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "core/wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <vector>

namespace tovanel::session {

template <class Event>
class Merger {
 public:
  explicit Merger(core::Runtime& runtime) : runtime_(runtime) {
    auto [tx, rx] = core::make_queue<Event>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;
  ~Merger() { stop(); }

  // Forwards every item of `source` as `wrap(std::optional<T>)`, then its close as `wrap(none)`.
  template <class Executor, class T, class Wrap>
  void add(const Executor& ex, core::Receiver<T> source, Wrap wrap) {
    core::WakeSignal stop;
    stops_.push_back(stop);
    boost::asio::co_spawn(ex, forward(std::move(source), tx_, stop, std::move(wrap)),
                          runtime_.running().until_done());
  }

  boost::asio::awaitable<std::optional<Event>> next() { return rx_.receive(); }
  std::optional<Event> try_next() { return rx_.try_receive(); }
  core::Sender<Event> sender() const { return tx_; }

  // Ends every forwarding task; items still on their way are dropped.
  void stop() {
    for (auto& s : stops_) s.notify();
    stops_.clear();
    rx_.close();
    tx_.reset();
  }

 private:
  template <class T, class Wrap>
  static boost::asio::awaitable<void> forward(core::Receiver<T> source, core::Sender<Event> out,
                                              core::WakeSignal stop, Wrap wrap) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto either = source.receive() || stop.wait();
      auto got = co_await std::move(either);
      if (got.index() == 1) co_return;
      auto item = std::get<0>(std::move(got));
      const bool closed = !item.has_value();
      if (!out.send(wrap(std::move(item))) || closed) co_return;
    }
  }

  core::Runtime& runtime_;
  core::Sender<Event> tx_;
  core::Receiver<Event> rx_;
  std::vector<core::WakeSignal> stops_;
};

}  // namespace tovanel::session
