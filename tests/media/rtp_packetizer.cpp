/*
 * Turns an Annex B access unit into RTP packets in two passes. The first splits it at the start
 * codes and makes each NAL unit a payload of its own, part of an aggregate, or a run of fragments.
 * The second adds the headers; it has to wait for the full list, because the marker bit goes on
 * the last packet. The sequence number carries over from call to call, while all packets of one
 * unit share the caller's timestamp.
 */
#include "media/rtp_packetizer.hpp"

namespace tovanel::testing {

// The spans point into the input, which must outlive them. Bytes before the first start code are
// skipped, so input without one gives an empty list.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> unit) {
  std::vector<std::span<const std::uint8_t>> nals;
  std::size_t begin = 0;
  bool in_nal = false;
  for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      if (in_nal) {
        std::size_t end = i;
        if (end > begin && unit[end - 1] == 0) --end;  // the four-byte start code's leading zero
        nals.push_back(unit.subspan(begin, end - begin));
      }
      begin = i + 3;
      in_nal = true;
      i += 2;
    }
  }
  if (in_nal && begin < unit.size()) nals.push_back(unit.subspan(begin));
  return nals;
}

std::vector<std::vector<std::uint8_t>> RtpPacketizer::packetize(std::span<const std::uint8_t> access_unit,
                                                                std::uint32_t timestamp) {
  std::vector<std::vector<std::uint8_t>> payloads;
  auto nals = split_annex_b(access_unit);
  for (std::size_t n = 0; n < nals.size(); ++n) {
    auto nal = nals[n];
    if (nal.size() <= max_payload) {
      // Aggregate this and the following small units while they fit.
      std::vector<std::uint8_t> stap = {static_cast<std::uint8_t>((nal[0] & 0x60) | 24)};
      std::size_t taken = 0;
      // Each part costs its size plus a two-byte length, after one header byte: parts of 10 and 20
      // bytes make 35.
      while (aggregate && n + taken < nals.size() &&
             stap.size() + 2 + nals[n + taken].size() <= max_payload) {
        auto part = nals[n + taken];
        stap.push_back(static_cast<std::uint8_t>(part.size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(part.size()));
        stap.insert(stap.end(), part.begin(), part.end());
        ++taken;
      }
      // A lone unit goes out plain, saving those three bytes. The loop's own increment accounts
      // for the last unit taken.
      if (taken >= 2) {
        payloads.push_back(std::move(stap));
        n += taken - 1;
      } else {
        payloads.emplace_back(nal.begin(), nal.end());
      }
      continue;
    }
    // FU-A: the NAL header's type moves into the FU header; the fragments carry the rest.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | 28);
    const std::uint8_t type = nal[0] & 0x1f;
    std::size_t at = 1;
    // Leaves room for the indicator and the FU header. A unit that gets here always needs at least
    // two fragments, so the start and end bits never meet in one.
    const std::size_t chunk = max_payload - 2;
    while (at < nal.size()) {
      std::size_t size = std::min(chunk, nal.size() - at);
      std::uint8_t header = type;
      if (at == 1) header |= 0x80;
      if (at + size == nal.size()) header |= 0x40;
      std::vector<std::uint8_t> p = {indicator, header};
      p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
               nal.begin() + static_cast<std::ptrdiff_t>(at + size));
      payloads.push_back(std::move(p));
      at += size;
    }
  }

  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const bool marker = i + 1 == payloads.size();
    std::vector<std::uint8_t> p = {
        static_cast<std::uint8_t>(header_extension ? 0x90 : 0x80),
        static_cast<std::uint8_t>((marker ? 0x80 : 0) | 102),
        static_cast<std::uint8_t>(sequence >> 8),
        static_cast<std::uint8_t>(sequence),
        static_cast<std::uint8_t>(timestamp >> 24),
        static_cast<std::uint8_t>(timestamp >> 16),
        static_cast<std::uint8_t>(timestamp >> 8),
        static_cast<std::uint8_t>(timestamp),
        static_cast<std::uint8_t>(ssrc >> 24),
        static_cast<std::uint8_t>(ssrc >> 16),
        static_cast<std::uint8_t>(ssrc >> 8),
        static_cast<std::uint8_t>(ssrc),
    };
    // These 8 bytes and the 12-byte header come on top of max_payload.
    if (header_extension) {
      // One-byte form (0xBEDE), one element: id 1, two bytes of data, padded to a word.
      const std::uint8_t ext[] = {0xbe, 0xde, 0x00, 0x01, 0x11, 0x30, 0x31, 0x00};
      p.insert(p.end(), std::begin(ext), std::end(ext));
    }
    p.insert(p.end(), payloads[i].begin(), payloads[i].end());
    packets.push_back(std::move(p));
    ++sequence;
  }
  return packets;
}

}  // namespace tovanel::testing
