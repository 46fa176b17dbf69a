#pragma once
// A small H.264 RTP packetizer (RFC 6184, non-interleaved mode) for tests: it plays the part of
// the sender's payloader so that encoded pictures can travel to the reassembler.

#include <cstdint>
#include <span>
#include <vector>

namespace tovanel::testing {

// The NAL units of an Annex-B access unit, without their start codes.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> unit);

struct RtpPacketizer {
  std::uint16_t sequence = 1000;
  std::uint32_t ssrc = 0x1234abcd;
  std::size_t max_payload = 1200;
  bool aggregate = true;         // small neighbouring NAL units go into one STAP-A packet
  bool header_extension = true;  // each packet carries a one-byte header extension, as WebRTC sends

  // Whole RTP packets for one access unit; the last carries the marker bit.
  std::vector<std::vector<std::uint8_t>> packetize(std::span<const std::uint8_t> access_unit,
                                                   std::uint32_t timestamp);
};

}  // namespace tovanel::testing
