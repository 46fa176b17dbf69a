#pragma once
// Two connected in-memory ends of a message channel, standing in for a data channel in
// tests. A message sent on one end arrives at the other. Bytes sent but not yet taken by the
// other end count as the sender's buffered amount, and a send waits while it is above the
// high mark, as on a real data channel.

#include "core/queue.hpp"
#include "core/wake.hpp"
#include "media/message_channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tovanel::testsupport {

class MemoryChannel : public media::MessageChannel {
 public:
  static std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> pair(
      std::size_t high_mark = 1 << 20) {
    auto link = std::make_shared<Link>();
    link->high_mark = high_mark;
    auto [ab_tx, ab_rx] = core::make_queue<media::ChannelMessage>();
    auto [ba_tx, ba_rx] = core::make_queue<media::ChannelMessage>();
    link->to[0].tx = std::move(ab_tx);
    link->to[1].tx = std::move(ba_tx);
    return {std::shared_ptr<MemoryChannel>(new MemoryChannel(link, 0, std::move(ba_rx))),
            std::shared_ptr<MemoryChannel>(new MemoryChannel(link, 1, std::move(ab_rx)))};
  }

  boost::asio::awaitable<core::Status> send(std::vector<std::uint8_t> bytes) override {
    co_return co_await put(std::move(bytes), false);
  }

  // Sends a text message, which the file channel's receiver must ignore.
  boost::asio::awaitable<core::Status> send_text(std::string text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_return co_await put(std::move(bytes), true);
  }

  boost::asio::awaitable<std::optional<media::ChannelMessage>> receive() override {
    auto message = co_await inbox_.receive();
    if (message) {
      Direction& from = link_->to[1 - side_];
      from.buffered -= message->bytes.size();
      from.space.notify();
    }
    co_return message;
  }

  bool closed() const override {
    std::lock_guard lock(link_->mutex);
    return link_->closed;
  }

  // Bytes this end has sent that the other end has not taken yet.
  std::size_t buffered() const { return link_->to[side_].buffered; }

  // Closes both ends: each receiver gets what was already sent, then the end.
  void close() {
    std::lock_guard lock(link_->mutex);
    link_->closed = true;
    for (auto& d : link_->to) {
      d.tx.reset();
      d.space.notify();
    }
  }

 private:
  struct Direction {
    core::Sender<media::ChannelMessage> tx;
    std::atomic<std::size_t> buffered{0};
    core::WakeSignal space;
  };
  struct Link {
    std::mutex mutex;
    bool closed = false;
    std::size_t high_mark = 0;
    Direction to[2];  // to[i]: from end i to the other end
  };

  MemoryChannel(std::shared_ptr<Link> link, int side, core::Receiver<media::ChannelMessage> inbox)
      : link_(std::move(link)), side_(side), inbox_(std::move(inbox)) {}

  boost::asio::awaitable<core::Status> put(std::vector<std::uint8_t> bytes, bool text) {
    media::ChannelMessage message{std::move(bytes), text};
    Direction& d = link_->to[side_];
    for (;;) {
      {
        std::lock_guard lock(link_->mutex);
        if (link_->closed) co_return core::Error("Channel closed");
        if (d.buffered <= link_->high_mark) {
          d.buffered += message.bytes.size();
          d.tx.send(std::move(message));
          co_return core::Status{};
        }
      }
      co_await d.space.wait();
    }
  }

  std::shared_ptr<Link> link_;
  int side_;
  core::Receiver<media::ChannelMessage> inbox_;
};

}  // namespace tovanel::testsupport
