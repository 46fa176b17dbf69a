#include "media/h264_reassembler.hpp"

#include <utility>

namespace tovanel::media {

namespace {

constexpr std::uint8_t start_code[4] = {0, 0, 0, 1};
constexpr std::uint8_t nal_stap_a = 24;
constexpr std::uint8_t nal_fu_a = 28;

void append_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(start_code), std::end(start_code));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

bool H264Depacketizer::depacketize(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (payload.empty()) return false;
  const std::uint8_t type = payload[0] & 0x1f;

  if (type == nal_fu_a) {
    if (payload.size() < 3) return false;
    const std::uint8_t fu_header = payload[1];
    const bool first = (fu_header & 0x80) != 0;
    const bool end = (fu_header & 0x40) != 0;
    if (first && end) return false;  // a whole NAL unit is never sent as one fragment
    bool ok = true;
    if (first) {
      // A fragment left open means its NAL unit never ended: that unit is broken.
      ok = !in_fragment_;
      fragment_.assign(std::begin(start_code), std::end(start_code));
      fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xe0) | (fu_header & 0x1f)));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return false;  // the start of this NAL unit was lost
    }
    fragment_.insert(fragment_.end(), payload.begin() + 2, payload.end());
    if (end) {
      out.insert(out.end(), fragment_.begin(), fragment_.end());
      discard_partial();
    }
    return ok;
  }

  // Any other packet between the fragments of one NAL unit means fragments were lost.
  const bool broken = in_fragment_;
  if (broken) discard_partial();

  if (type >= 1 && type <= 23) {
    append_nal(out, payload);
    return !broken;
  }
  if (type == nal_stap_a) {
    std::size_t at = 1;
    std::vector<std::uint8_t> nals;
    while (at < payload.size()) {
      if (payload.size() - at < 2) return false;
      const std::size_t size = (static_cast<std::size_t>(payload[at]) << 8) | payload[at + 1];
      at += 2;
      if (size == 0 || size > payload.size() - at) return false;
      append_nal(nals, payload.subspan(at, size));
      at += size;
    }
    if (nals.empty()) return false;
    out.insert(out.end(), nals.begin(), nals.end());
    return !broken;
  }
  // Type 0 and the reserved ones, STAP-B, MTAP and FU-B: not used in this packetization mode.
  return false;
}

bool has_keyframe_or_sps(std::span<const std::uint8_t> unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && ((unit[i + 3] | 2) & 0x1f) == 7) return true;
  }
  return false;
}

void H264Reassembler::push_rtp(std::span<const std::uint8_t> packet, Clock::time_point arrival,
                               std::vector<ReassemblyItem>& out) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return;
  const bool padding = (packet[0] & 0x20) != 0;
  const bool extension = (packet[0] & 0x10) != 0;
  const std::size_t csrc_count = packet[0] & 0x0f;
  const bool marker = (packet[1] & 0x80) != 0;
  const auto sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  std::size_t begin = 12 + 4 * csrc_count;
  std::size_t end = packet.size();
  if (begin > end) return;
  if (extension) {
    if (end - begin < 4) return;
    const std::size_t words = (static_cast<std::size_t>(packet[begin + 2]) << 8) | packet[begin + 3];
    begin += 4;
    if (words * 4 > end - begin) return;
    begin += words * 4;
  }
  if (padding) {
    const std::size_t pad = packet[end - 1];
    if (pad == 0 || pad > end - begin) return;
    end -= pad;
  }
  push(sequence, marker, std::vector<std::uint8_t>(packet.begin() + begin, packet.begin() + end), arrival,
       out);
}

void H264Reassembler::push(std::uint16_t sequence, bool marker, std::vector<std::uint8_t> payload,
                           Clock::time_point arrival, std::vector<ReassemblyItem>& out) {
  // Widen the sequence number so that it keeps counting across wrap-arounds; the first one
  // starts 2^32 up, which leaves room for late packets with smaller numbers.
  std::uint64_t e;
  if (!last_) {
    e = sequence + (std::uint64_t{1} << 32);
    last_ = e;
  } else {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - (*last_ & 0xffff)));
    e = static_cast<std::uint64_t>(static_cast<std::int64_t>(*last_) + d);
    if (e > *last_) last_ = e;
  }
  if (!next_) {
    // After a reset, late packets of the units given up must not become the new start: they
    // would hold everything after them behind a hole that never closes.
    if (given_up_ && e <= *given_up_) return;
    next_ = e;
  } else if (e < *next_) {
    return;  // belongs to a unit already emitted or given up
  }
  packets_[e] = Held{marker, std::move(payload)};

  for (;;) {
    // A complete unit runs from next_ without a hole up to the first packet with the marker.
    std::optional<std::uint64_t> unit_end;
    std::uint64_t expect = *next_;
    for (auto it = packets_.find(expect); it != packets_.end() && it->first == expect; ++it, ++expect) {
      if (it->second.marker) {
        unit_end = it->first;
        break;
      }
    }
    if (!unit_end) break;
    emit(*unit_end, out);
  }

  if (packets_.empty()) {
    gap_since_.reset();
    return;
  }
  if (!gap_since_) gap_since_ = arrival;
  const std::uint64_t smallest = packets_.begin()->first;
  const std::uint64_t largest = packets_.rbegin()->first;
  if (smallest == *next_) {
    if (packets_.size() == 1) return;
    if (largest - smallest + 1 == packets_.size()) {
      // Still one unit in progress without a hole; only an endless one is given up.
      if (packets_.size() > max_run) reset(out);
      return;
    }
  }
  const auto waited = arrival > *gap_since_ ? arrival - *gap_since_ : Clock::duration::zero();
  if (waited > gap_limit || packets_.size() >= max_held) reset(out);
}

void H264Reassembler::emit(std::uint64_t end, std::vector<ReassemblyItem>& out) {
  std::vector<std::uint8_t> unit;
  bool spoiled = false;
  for (std::uint64_t s = *next_; s <= end; ++s) {
    auto node = packets_.extract(s);
    if (!depacketizer_.depacketize(node.mapped().payload, unit)) spoiled = true;
  }
  // The marker ends the picture, so a NAL unit still in fragments was cut short.
  if (depacketizer_.has_partial()) {
    depacketizer_.discard_partial();
    spoiled = true;
  }
  next_ = end + 1;
  gap_since_.reset();
  if (spoiled || unit.empty()) return;
  if (waiting_for_keyframe_) {
    if (unit.size() < 4 || !has_keyframe_or_sps(unit)) return;
    waiting_for_keyframe_ = false;
  }
  out.push_back(ReassemblyItem{false, std::move(unit)});
}

void H264Reassembler::reset(std::vector<ReassemblyItem>& out) {
  given_up_ = last_;
  packets_.clear();
  next_.reset();
  gap_since_.reset();
  depacketizer_.discard_partial();
  waiting_for_keyframe_ = true;
  out.push_back(ReassemblyItem{true, {}});
}

}  // namespace tovanel::media
