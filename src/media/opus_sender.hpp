#pragma once
// The host's Opus encoder: interleaved stereo float samples at 48 kHz in, one Opus packet per
// 20 ms frame out. Samples that do not fill a frame wait for the next call.

#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct OpusEncoder;

namespace tovanel::media {

using OpusPacket = std::vector<std::uint8_t>;

inline constexpr int opus_sample_rate = 48000;
inline constexpr int opus_channels = 2;
inline constexpr int opus_bitrate = 96000;
// 20 ms at 48 kHz, per channel.
inline constexpr int opus_frame_size = 960;
inline constexpr std::size_t opus_max_packet = 4000;

// A libopus failure as an error value: the call's name with libopus's text for the code.
core::Error opus_error(std::string_view call, int code);

class OpusSender {
 public:
  static core::Result<OpusSender> create();

  // Appends `samples` and encodes every whole 20 ms frame; gives the packets in order. A frame
  // that fails to encode is logged and lost.
  std::vector<OpusPacket> encode(std::span<const float> samples);

  // Samples waiting for a whole frame.
  std::size_t pending() const { return pending_.size(); }
  std::uint8_t channels() const { return channels_; }

 private:
  struct Destroy {
    void operator()(OpusEncoder* e) const;
  };
  explicit OpusSender(std::unique_ptr<OpusEncoder, Destroy> encoder);

  std::vector<float> pending_;
  std::unique_ptr<OpusEncoder, Destroy> encoder_;
  std::uint8_t channels_ = opus_channels;
};

}  // namespace tovanel::media
