/*
 * Turns the channel's event queue into a stream of messages for one reader. receive() first polls
 * the transfers flag, moving arrivals into a backlog, and empties that backlog before it reads the
 * queue directly, so arrival order survives the switch. Both directions set the same atomic flag
 * once they find the channel ended.
 */
#include "session/files_channel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace tovanel::session {

namespace {

// How often the flag is looked at while transfers are off.
constexpr auto enabled_poll = std::chrono::milliseconds(20);

}  // namespace

FilesChannel::FilesChannel(DataChannelPtr channel, media::TransfersEnabled enabled)
    : channel_(std::move(channel)), events_(channel_messages(channel_)), enabled_(std::move(enabled)) {}

boost::asio::awaitable<core::Status> FilesChannel::send(std::vector<std::uint8_t> bytes) {
  // Awaited into a named value, not inside the condition: GCC 12 mishandles the temporary.
  const bool writable = co_await channel_->wait_writable();
  if (!writable) {
    closed_.store(true);
    co_return core::Error("the files channel has closed");
  }
  auto sent = channel_->send_binary(bytes);
  // A failed send on a channel that is still open leaves closed_ unset; the caller just gets the
  // error.
  if (!sent && !channel_->is_open()) closed_.store(true);
  co_return sent;
}

// Drains the queue without waiting. A Close returns false at once, even with messages already
// withheld.
bool FilesChannel::withhold_arrivals() {
  while (auto event = events_.try_receive()) {
    if (event->kind == ChannelEvent::Kind::Close) return false;
    if (event->kind == ChannelEvent::Kind::Message) withheld_.push_back(std::move(*event));
  }
  return !events_.is_closed();
}

std::optional<media::ChannelMessage> FilesChannel::ended() {
  closed_.store(true);
  withheld_.clear();
  return std::nullopt;
}

boost::asio::awaitable<std::optional<media::ChannelMessage>> FilesChannel::receive() {
  if (!enabled_->load()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!enabled_->load()) {
      if (!withhold_arrivals()) co_return ended();
      timer.expires_after(enabled_poll);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  // Done once, and only after the flag is on, so earlier arrivals stay under the channel's initial
  // limit.
  if (!limit_raised_) {
    limit_raised_ = true;
    channel_->set_receive_limit(transfer_receive_limit);
  }
  // These are older than anything still in events_, so they go first.
  if (!withheld_.empty()) {
    ChannelEvent event = std::move(withheld_.front());
    withheld_.pop_front();
    co_return media::ChannelMessage{std::move(event.data), event.text};
  }
  for (;;) {
    auto event = co_await events_.receive();
    if (!event || event->kind == ChannelEvent::Kind::Close) co_return ended();
    if (event->kind == ChannelEvent::Kind::Message) {
      co_return media::ChannelMessage{std::move(event->data), event->text};
    }
  }
}

}  // namespace tovanel::session
