/*
 * Bounds-checks one RTP packet and narrows its payload past the CSRC list, extension and padding;
 * the payload points into the caller's bytes, which must outlive the view.
 */
#include "session/peer/rtp.hpp"

namespace tovanel::session {

std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  const bool padding = p[0] & 0x20;
  const bool extension = p[0] & 0x10;
  const std::size_t csrc_count = p[0] & 0x0f;
  v.marker = p[1] & 0x80;
  v.payload_type = p[1] & 0x7f;
  v.sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  v.timestamp = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
  v.ssrc = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
  std::size_t offset = 12 + 4 * csrc_count;
  if (offset > p.size()) return std::nullopt;
  if (extension) {
    if (offset + 4 > p.size()) return std::nullopt;
    // The length counts 32-bit words after the extension's own 4-byte header: without CSRCs, a
    // length of 2 puts the payload at 12 + 4 + 8 = 24.
    std::size_t words = std::size_t(p[offset + 2]) << 8 | p[offset + 3];
    offset += 4 + 4 * words;
    if (offset > p.size()) return std::nullopt;
  }
  std::size_t end = p.size();
  if (padding) {
    std::size_t pad = p[end - 1];
    // The pad count includes its own byte, so zero is malformed; padding that fills the whole rest
    // leaves an empty payload.
    if (pad == 0 || offset + pad > end) return std::nullopt;
    end -= pad;
  }
  v.payload = p.subspan(offset, end - offset);
  return v;
}

}  // namespace tovanel::session
