#include "session/peer/peer.hpp"

#include "session/peer/sdp.hpp"

namespace tovanel::session {

CodecParameters h264_codec_parameters() {
  return {"video/H264", 90000, 0, std::string(sdp::h264_fmtp), {}, sdp::h264_payload_type};
}

CodecParameters opus_codec_parameters() {
  return {"audio/opus", 48000, 2, std::string(sdp::opus_fmtp), {}, sdp::opus_payload_type};
}

core::Receiver<ChannelEvent> channel_messages(const DataChannelPtr& channel) {
  return channel->take_events();
}

namespace {

asio::awaitable<core::Status> ready(core::Status status) {
  co_return status;
}

}  // namespace

// Not a coroutine itself: the message is used before the caller's temporaries go away.
asio::awaitable<core::Status> send_control(DataChannel& channel, const protocol::ControlMsg& msg) {
  return ready(channel.send_text(protocol::write_control(msg)));
}

std::optional<protocol::ControlMsg> parse_control(std::span<const std::uint8_t> bytes) {
  auto msg =
      protocol::read_control(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg) return std::nullopt;
  return std::move(msg).value();
}

}  // namespace tovanel::session
