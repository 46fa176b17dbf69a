#pragma once
// The "files" data channel as the file-transfer tasks see it (media::MessageChannel): byte
// messages out with the channel's back-pressure, messages in, in order, until the channel closes.
// Nothing comes in before transfers are enabled: what arrives earlier waits, in order and within
// the channel's receive limit, and comes in once they are, or is dropped when the channel ends
// first.

#include "media/message_channel.hpp"
#include "media/transfer.hpp"
#include "session/peer/peer.hpp"

#include <atomic>
#include <deque>
#include <memory>

namespace tovanel::session {

class FilesChannel final : public media::MessageChannel {
 public:
  // Once the other side has proved the password, the channel may keep this much for a reader
  // that waits on the disk.
  static constexpr std::uint64_t transfer_receive_limit = 256 * 1024 * 1024;

  // Takes the channel's event queue. `enabled` is the session's transfers flag.
  FilesChannel(DataChannelPtr channel, media::TransfersEnabled enabled);

  boost::asio::awaitable<core::Status> send(std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<std::optional<media::ChannelMessage>> receive() override;
  bool closed() const override { return closed_.load(); }

 private:
  // Keeps what arrived while transfers were off; false once the channel has ended.
  bool withhold_arrivals();
  std::optional<media::ChannelMessage> ended();

  DataChannelPtr channel_;
  core::Receiver<ChannelEvent> events_;
  media::TransfersEnabled enabled_;
  // Messages that arrived before transfers were on; each keeps its receipt, so it still counts
  // against the channel's receive limit.
  std::deque<ChannelEvent> withheld_;
  bool limit_raised_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace tovanel::session
