#pragma once
// The "files" data channel as the file-transfer tasks see it (media::MessageChannel): byte
// messages out with the channel's back-pressure, messages in, in order, until the channel closes.

#include "media/message_channel.hpp"
#include "session/peer/peer.hpp"

#include <atomic>
#include <memory>

namespace tovanel::session {

class FilesChannel final : public media::MessageChannel {
 public:
  // Takes the channel's event queue.
  explicit FilesChannel(DataChannelPtr channel);

  boost::asio::awaitable<core::Status> send(std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<std::optional<media::ChannelMessage>> receive() override;
  bool closed() const override { return closed_.load(); }

 private:
  DataChannelPtr channel_;
  core::Receiver<ChannelEvent> events_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovanel::session
