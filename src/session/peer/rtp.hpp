#pragma once
// Reading the fixed header of one RTP packet (RFC 3550), for consumers that want the payload.

#include <cstdint>
#include <optional>
#include <span>

namespace tovanel::session {

struct RtpView {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::span<const std::uint8_t> payload;
};

// None when the bytes are not a well-formed RTP version 2 packet.
std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet);

}  // namespace tovanel::session
