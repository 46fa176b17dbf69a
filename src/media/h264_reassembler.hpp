#pragma once
// Turns the RTP packets of an H.264 video track (RFC 6184: single NAL units, STAP-A, FU-A) back
// into Annex-B access units, in sequence order, as soon as all packets of a unit are there.
// A hole that does not close within 400 ms, or too many packets held, gives up: what is held is
// dropped, a key-frame request goes out, and nothing passes until a key frame or parameter set.
// The reassembler reads no clock: the caller passes each packet's arrival time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tovanel::media {

// Turns RTP payloads into NAL units, each written with the start code 00 00 00 01.
class H264Depacketizer {
 public:
  // Appends the NAL units that this payload completes; false when it cannot be taken.
  bool depacketize(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  // True while a NAL unit arriving in FU-A fragments is incomplete.
  bool has_partial() const { return in_fragment_; }
  void discard_partial() {
    fragment_.clear();
    in_fragment_ = false;
  }

 private:
  std::vector<std::uint8_t> fragment_;
  bool in_fragment_ = false;
};

// One result of reassembly: an access unit, or a request for a key frame (`keyframe_request`
// set and `access_unit` empty).
struct ReassemblyItem {
  bool keyframe_request = false;
  std::vector<std::uint8_t> access_unit;
};

class H264Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::nanoseconds gap_limit = std::chrono::milliseconds(400);
  static constexpr std::size_t max_run = 4096;   // packets of one unit without an end marker
  static constexpr std::size_t max_held = 4097;  // packets held while waiting on a hole

  // One packet of the track: its 16-bit sequence number, marker bit and payload.
  void push(std::uint16_t sequence, bool marker, std::vector<std::uint8_t> payload, Clock::time_point arrival,
            std::vector<ReassemblyItem>& out);
  // One whole RTP packet (header included). A packet that is not valid RTP is dropped.
  void push_rtp(std::span<const std::uint8_t> packet, Clock::time_point arrival,
                std::vector<ReassemblyItem>& out);

  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  // Packets held now, waiting for the rest of their unit; always below max_held.
  std::size_t held() const { return packets_.size(); }

 private:
  struct Held {
    bool marker = false;
    std::vector<std::uint8_t> payload;
  };
  void reset(std::vector<ReassemblyItem>& out);
  void emit(std::uint64_t end, std::vector<ReassemblyItem>& out);

  std::optional<std::uint64_t> next_;
  std::optional<std::uint64_t> last_;
  std::optional<std::uint64_t> given_up_;  // the highest number seen when the last reset gave up
  std::optional<Clock::time_point> gap_since_;
  H264Depacketizer depacketizer_;
  bool waiting_for_keyframe_ = false;
  std::map<std::uint64_t, Held> packets_;
};

// The spelled-out form used by the viewer's media task.
inline void reassemble_h264(H264Reassembler& r, std::uint16_t sequence, bool marker,
                            std::vector<std::uint8_t> payload, H264Reassembler::Clock::time_point arrival,
                            std::vector<ReassemblyItem>& out) {
  r.push(sequence, marker, std::move(payload), arrival, out);
}

// Whether an Annex-B unit holds an IDR picture or a sequence parameter set.
bool has_keyframe_or_sps(std::span<const std::uint8_t> access_unit);

}  // namespace tovanel::media
