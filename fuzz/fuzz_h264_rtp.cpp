// Any sequence of packets of the video track, each with the time since the one before, into the
// H.264 reassembler: nothing it holds grows past its limits, no unit comes out larger than what
// went in allows, and while it waits for a key frame only a unit with an IDR picture or a
// sequence parameter set ends the wait.
//
// Input: records of one byte (the time since the previous packet, in 5 ms steps), then a
// length-prefixed RTP packet.

#include "fuzz_support.hpp"
#include "media/h264_reassembler.hpp"

#include <chrono>
#include <vector>

namespace {

bool has_keyframe_or_sps(const std::vector<std::uint8_t>& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && ((unit[i + 3] | 2) & 0x1f) == 7) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel;
  using Reassembler = media::H264Reassembler;
  fuzz::Records in({data, size});
  Reassembler reassembler;
  auto arrival = Reassembler::Clock::time_point{} + std::chrono::hours(1);
  std::size_t bytes_in = 0;
  std::vector<media::ReassemblyItem> out;
  while (!in.empty()) {
    arrival += std::chrono::milliseconds(5 * in.byte());
    auto packet = in.record();
    if (!packet) break;
    bytes_in += packet->size();
    const bool was_waiting = reassembler.waiting_for_keyframe();
    out.clear();
    reassembler.push_rtp(*packet, arrival, out);
    fuzz::require(reassembler.held() < Reassembler::max_held);
    bool waiting = was_waiting;
    for (const auto& item : out) {
      if (item.keyframe_request) {
        fuzz::require(item.access_unit.empty());
        waiting = true;
        continue;
      }
      // A start code for every NAL unit: at most one per byte of payload, beside the bytes.
      fuzz::require(!item.access_unit.empty() && item.access_unit.size() <= 5 * bytes_in);
      if (waiting) fuzz::require(has_keyframe_or_sps(item.access_unit));
      waiting = false;
    }
    fuzz::require(waiting == reassembler.waiting_for_keyframe());
  }
  return 0;
}
