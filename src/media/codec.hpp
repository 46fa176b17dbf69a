#pragma once
// The H.264 pieces around OpenH264: the host's encoder (pictures brought to an encodable size,
// converted to I420, encoded into Annex-B access units), the viewer's decoder, and the colour
// conversions between RGBA/BGRA and I420.

#include "core/error.hpp"
#include "media/capture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class ISVCEncoder;
class ISVCDecoder;

namespace tovanel::media {

// The codec error texts, each from the library's own message.
core::Error wrap_encoder_error(std::string_view message);  // "H.264 encoder: ..."
core::Error wrap_encode_error(std::string_view message);   // "H.264 encode: ..."
core::Error wrap_decoder_error(std::string_view message);  // "H.264 decoder: ..."
core::Error wrap_decode_error(std::string_view message);   // "H.264 decode: ..."

inline constexpr std::uint32_t encoder_bitrate = 2'500'000;
inline constexpr float encoder_max_frame_rate = 20.0f;

// The size a picture is encoded at: pictures wider than 1920 are reduced by a whole factor
// (keeping every factor-th pixel of every factor-th row), and both sides are made even.
struct EncodeSize {
  std::uint32_t factor = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
core::Result<EncodeSize> encode_size(std::uint32_t width, std::uint32_t height);

// A picture in planar YUV 4:2:0 owned by someone else (the decoder, or an I420Buffer).
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_uv = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A YUV 4:2:0 picture in one buffer of width*height*3/2 bytes (even sizes).
class I420Buffer {
 public:
  I420Buffer() = default;
  I420Buffer(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* u() { return data_.data() + plane_y(); }
  std::uint8_t* v() { return data_.data() + plane_y() + plane_y() / 4; }
  I420View view() const;

 private:
  std::size_t plane_y() const { return static_cast<std::size_t>(width_) * height_; }
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> data_;
};

// BT.601 limited range, as the decoder side expects. `stride` is in bytes; the picture's size
// is that of `out`, which may be smaller than the source (the rest is not read).
void rgba_to_i420(const std::uint8_t* rgba, std::size_t stride, I420Buffer& out);
void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, I420Buffer& out);
// Into a new buffer of width*height*4 bytes, alpha 255.
std::vector<std::uint8_t> i420_to_rgba(const I420View& picture);
std::vector<std::uint8_t> i420_to_bgra(const I420View& picture);

struct EncodedPicture {
  std::vector<std::uint8_t> data;  // Annex-B access unit; empty when the encoder skipped the picture
  bool keyframe = false;
};

// The host's encoder. It is made for the size of the first picture and made again whenever the
// encodable size changes.
class H264Encoder {
 public:
  static core::Result<H264Encoder> create();
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // Encodes one picture (RGBA, the fourth byte ignored), a key frame when `force_keyframe`.
  // `timestamp` is the picture's capture time on a monotonic clock; the rate control paces by it.
  core::Result<EncodedPicture> encode(const CapturedFrame& frame, bool force_keyframe,
                                      std::chrono::milliseconds timestamp);
  // Encodes the picture last given to `encode` once more, from the I420 form it keeps, so that an
  // unchanged screen is not converted again. Only after an `encode` at the current size.
  core::Result<EncodedPicture> encode_again(bool force_keyframe, std::chrono::milliseconds timestamp);

  // Sets the encoder up ahead for pictures of this size (before reduction), so that the first
  // of them is encoded at once; encoding a picture of another size sets it up anew, as always.
  core::Status prepare(std::uint32_t picture_width, std::uint32_t picture_height);
  // Whether it is set up for pictures of this size (before reduction).
  bool prepared_for(std::uint32_t picture_width, std::uint32_t picture_height) const;

  // Encodes a picture that is already in I420 at an encodable size.
  core::Result<EncodedPicture> encode_i420(const I420View& picture, bool force_keyframe,
                                           std::chrono::milliseconds timestamp);

  // The size the encoder is set up for; 0x0 before the first picture.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  H264Encoder() = default;
  core::Status set_up(std::uint32_t width, std::uint32_t height);
  // Sets up for the encodable size of a picture of this size, unless it already is.
  core::Result<EncodeSize> set_up_for(std::uint32_t picture_width, std::uint32_t picture_height);
  void release();

  ISVCEncoder* encoder_ = nullptr;
  bool initialized_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  I420Buffer yuv_;
  std::vector<std::uint8_t> reduced_;  // scratch for pictures reduced by a factor above 1
};

// The viewer's decoder, with the library's default settings.
class H264Decoder {
 public:
  static core::Result<H264Decoder> create();
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // Decodes one access unit. Gives the picture, valid until the next call, or none when the
  // decoder has no picture yet.
  core::Result<std::optional<I420View>> decode(std::span<const std::uint8_t> access_unit);
  // Decodes one access unit into a new RGBA picture.
  core::Result<std::optional<CapturedFrame>> decode_rgba(std::span<const std::uint8_t> access_unit);

 private:
  H264Decoder() = default;
  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace tovanel::media
