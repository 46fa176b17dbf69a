/*
 * Buffers interleaved samples and feeds them to one libopus encoder in exact 20 ms frames.
 * create() hands over an encoder with its bitrate already set, and encode() keeps using it.
 * Leftover samples and the encoder's own state carry from call to call without a lock, so calls
 * must come one at a time and in stream order.
 */
#include "media/opus_sender.hpp"

#include "core/log.hpp"

#include <opus.h>

#include <algorithm>
#include <array>
#include <string>

namespace tovanel::media {

core::Error opus_error(std::string_view call, int code) {
  // libopus knows codes 0 to -7; anything below reads as its "unknown error".
  return core::Error(opus_strerror(code < -7 ? -8 : code)).context(std::string(call));
}

void OpusSender::Destroy::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

OpusSender::OpusSender(std::unique_ptr<OpusEncoder, Destroy> encoder) : encoder_(std::move(encoder)) {
  pending_.reserve(3840);
}

core::Result<OpusSender> OpusSender::create() {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, Destroy> enc(
      opus_encoder_create(opus_sample_rate, opus_channels, OPUS_APPLICATION_AUDIO, &err));
  // A null encoder that comes without an error code is reported as a failed allocation, so the
  // error text never reads as success.
  if (err != OPUS_OK || !enc)
    return opus_error("opus_encoder_create", err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
  int rc = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(opus_bitrate));
  if (rc < 0) return opus_error("opus_encoder_ctl", rc);
  return OpusSender(std::move(enc));
}

std::vector<OpusPacket> OpusSender::encode(std::span<const float> samples) {
  constexpr std::size_t frame_samples = static_cast<std::size_t>(opus_frame_size) * opus_channels;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<OpusPacket> packets;
  if (pending_.size() < frame_samples) return packets;
  std::array<unsigned char, opus_max_packet> out{};
  std::size_t used = 0;
  // `used` moves on after a failed frame too, so the loop ends and later frames stay aligned. With
  // 500 samples waiting and 4000 new ones, two frames of 1920 are consumed and 660 samples stay.
  for (; pending_.size() - used >= frame_samples; used += frame_samples) {
    opus_int32 n = opus_encode_float(encoder_.get(), pending_.data() + used, opus_frame_size, out.data(),
                                     static_cast<opus_int32>(out.size()));
    if (n < 0) {
      core::logger("tovanel::audio")->warn("opus encode: {}", opus_error("opus_encode_float", n).to_string());
      continue;
    }
    packets.emplace_back(out.begin(), out.begin() + n);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return packets;
}

}  // namespace tovanel::media
