#include "session/files_channel.hpp"

namespace tovanel::session {

FilesChannel::FilesChannel(DataChannelPtr channel)
    : channel_(std::move(channel)), events_(channel_messages(channel_)) {}

boost::asio::awaitable<core::Status> FilesChannel::send(std::vector<std::uint8_t> bytes) {
  // Awaited into a named value, not inside the condition: GCC 12 mishandles the temporary.
  const bool writable = co_await channel_->wait_writable();
  if (!writable) {
    closed_.store(true);
    co_return core::Error("the files channel has closed");
  }
  auto sent = channel_->send_binary(bytes);
  if (!sent && !channel_->is_open()) closed_.store(true);
  co_return sent;
}

boost::asio::awaitable<std::optional<media::ChannelMessage>> FilesChannel::receive() {
  for (;;) {
    auto event = co_await events_.receive();
    if (!event || event->kind == ChannelEvent::Kind::Close) {
      closed_.store(true);
      co_return std::nullopt;
    }
    if (event->kind == ChannelEvent::Kind::Message) {
      co_return media::ChannelMessage{std::move(event->data), event->text};
    }
  }
}

}  // namespace tovanel::session
