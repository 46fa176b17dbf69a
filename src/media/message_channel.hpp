#pragma once
// The view of a data channel that the file-transfer tasks need: send one byte message with
// back-pressure, receive messages in order, and learn that the channel has closed. The
// session adapts the peer module's "files" channel to it; tests use an in-memory pair.

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tovanel::media {

struct ChannelMessage {
  std::vector<std::uint8_t> bytes;
  bool text = false;  // sent as a text message rather than as bytes
};

// One task may send while another receives, from any runtime thread; each of the two is used
// by one task at a time.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Sends `bytes` as one byte message. Waits first while the channel's buffered amount is
  // above its high mark, then completes once the channel has taken the message; fails with
  // the channel's own error (not open, closed, send error). A send that is waiting must
  // complete with an error once the channel closes, and must give up when its coroutine is
  // cancelled.
  virtual boost::asio::awaitable<core::Status> send(std::vector<std::uint8_t> bytes) = 0;

  // The next message, in arrival order; none once the channel has closed (its close event or
  // the end of its events). Other notifications of the channel are not passed on.
  virtual boost::asio::awaitable<std::optional<ChannelMessage>> receive() = 0;

  // True once the channel has closed.
  virtual bool closed() const = 0;
};

}  // namespace tovanel::media
