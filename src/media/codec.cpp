/*
 * Turns RGBA pictures into H.264 with OpenH264 and back again, using libyuv for the colour
 * conversion. On the way out a picture's size is reduced to an even one, the encoder is rebuilt if
 * that size is new, the pixels go into a kept I420 buffer and that buffer is encoded. Keeping the
 * buffer lets the last picture be encoded again without its pixels. On the way in an access unit
 * is decoded to a view of the decoder's own planes, which can then be copied out as RGBA. Encoder
 * and decoder each own one library handle, which moves with the object.
 */
#include "media/codec.hpp"

#include <libyuv.h>
#include <wels/codec_api.h>

#include <utility>

namespace tovanel::media {

using core::Error;
using core::Result;
using core::Status;

// The four prefixes tell a failure to set up the encoder or decoder from a failure on one picture
// or access unit.
Error wrap_encoder_error(std::string_view message) {
  return Error("H.264 encoder: " + std::string(message));
}
Error wrap_encode_error(std::string_view message) {
  return Error("H.264 encode: " + std::string(message));
}
Error wrap_decoder_error(std::string_view message) {
  return Error("H.264 decoder: " + std::string(message));
}
Error wrap_decode_error(std::string_view message) {
  return Error("H.264 decode: " + std::string(message));
}

namespace {

// OpenH264 reports numbers only; these are its own names for them.
std::string result_text(int code) {
  // Creation can also fail with code 0 and a null handle; that falls to the default and reads
  // "failure code 0".
  switch (code) {
    case cmInitParaError:
      return "invalid parameters";
    case cmUnknownReason:
      return "unknown failure";
    case cmMallocMemeError:
      return "out of memory";
    case cmInitExpected:
      return "not initialised";
    case cmUnsupportedData:
      return "unsupported data";
    default:
      return "failure code " + std::to_string(code);
  }
}

std::string decoding_state_text(int state) {
  // The decoder's state is a set of bits, so several names can apply at once. A bitstream error
  // together with missing parameter sets reads "bitstream error, no parameter sets". The bare
  // number appears only when no listed bit is set.
  static constexpr std::pair<int, const char*> names[] = {{dsFramePending, "frame pending"},
                                                          {dsRefLost, "reference lost"},
                                                          {dsBitstreamError, "bitstream error"},
                                                          {dsDepLayerLost, "dependency layer lost"},
                                                          {dsNoParamSets, "no parameter sets"},
                                                          {dsDataErrorConcealed, "data error concealed"},
                                                          {dsRefListNullPtrs, "reference list empty"},
                                                          {dsInvalidArgument, "invalid argument"},
                                                          {dsInitialOptExpected, "not initialised"},
                                                          {dsOutOfMemory, "out of memory"},
                                                          {dsDstBufNeedExpan, "output buffer too small"}};
  std::string text;
  for (auto [bit, name] : names) {
    if ((state & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text.empty() ? "decoding state " + std::to_string(state) : text;
}

bool fits_encoder(std::uint32_t w, std::uint32_t h) {
  // The limit holds in either orientation: 2160x3840 fits, while 3000x3000 fails both tests
  // although it has almost the same number of pixels.
  return (w <= 3840 && h <= 2160) || (w <= 2160 && h <= 3840);
}

}  // namespace

// Picks the smallest whole factor that brings the width to 1920 or less, then rounds both sides
// down to even numbers, because I420 has one chroma sample for each 2x2 block. For 2560x1440 the
// factor is 4479 / 1920 = 2, giving 1280x720; for 1366x767 it is 1, giving 1366x766. The height
// plays no part in choosing the factor, so a tall picture may still be refused by fits_encoder.
Result<EncodeSize> encode_size(std::uint32_t width, std::uint32_t height) {
  EncodeSize s;
  s.factor = width <= 1920 ? 1 : (width + 1919) / 1920;
  s.width = (width / s.factor) & ~1u;
  s.height = (height / s.factor) & ~1u;
  // Tested after the reduction, so a wide but very flat picture fails here too: 3840x30 becomes
  // 1920x14. A zero width or height also ends here.
  if (s.width < 16 || s.height < 16) return Error("frame too small to encode");
  return s;
}

// ---- colour conversion ----

I420Buffer::I420Buffer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), data_(static_cast<std::size_t>(width) * height * 3 / 2) {}

// The planes lie one after another in a single block: for 1280x720, Y takes 921600 bytes, U starts
// there and V starts at 1152000. The view only borrows this memory, so it must not be used once
// the buffer is replaced or destroyed.
I420View I420Buffer::view() const {
  auto* base = data_.data();
  return {base,
          base + plane_y(),
          base + plane_y() + plane_y() / 4,
          static_cast<int>(width_),
          static_cast<int>(width_ / 2),
          width_,
          height_};
}

void rgba_to_i420(const std::uint8_t* rgba, std::size_t stride, I420Buffer& out) {
  // libyuv names formats by 32-bit word: its "ABGR" is R,G,B,A in memory.
  int w = static_cast<int>(out.width());
  // The size converted is that of `out`, not of the source. The source may therefore be wider or
  // taller, provided `stride` is its true row length in bytes.
  libyuv::ABGRToI420(rgba, static_cast<int>(stride), out.y(), w, out.u(), w / 2, out.v(), w / 2, w,
                     static_cast<int>(out.height()));
}

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, I420Buffer& out) {
  int w = static_cast<int>(out.width());
  // The same naming applies here: libyuv's "ARGB" is B,G,R,A in memory.
  libyuv::ARGBToI420(bgra, static_cast<int>(stride), out.y(), w, out.u(), w / 2, out.v(), w / 2, w,
                     static_cast<int>(out.height()));
}

std::vector<std::uint8_t> i420_to_rgba(const I420View& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  // The source strides may be larger than the picture's width, as decoder planes often are; the
  // result has rows of exactly width*4 bytes.
  libyuv::I420ToABGR(p.y, p.stride_y, p.u, p.stride_uv, p.v, p.stride_uv, out.data(),
                     static_cast<int>(p.width) * 4, static_cast<int>(p.width), static_cast<int>(p.height));
  return out;
}

std::vector<std::uint8_t> i420_to_bgra(const I420View& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  libyuv::I420ToARGB(p.y, p.stride_y, p.u, p.stride_uv, p.v, p.stride_uv, out.data(),
                     static_cast<int>(p.width) * 4, static_cast<int>(p.width), static_cast<int>(p.height));
  return out;
}

// ---- encoder ----

Result<H264Encoder> H264Encoder::create() {
  // No picture size is known yet, so the encoder is created but not initialised; set_up does that
  // at the first picture or prepare call. Creating one here reports an unusable library early.
  H264Encoder e;
  if (int rv = WelsCreateSVCEncoder(&e.encoder_); rv != 0 || e.encoder_ == nullptr) {
    e.encoder_ = nullptr;
    return wrap_encoder_error("could not create the encoder (" + result_text(rv) + ")");
  }
  return e;
}

// The source is left with no handle and a size of 0x0, so its destructor frees nothing.
H264Encoder::H264Encoder(H264Encoder&& o) noexcept
    : encoder_(std::exchange(o.encoder_, nullptr)),
      initialized_(std::exchange(o.initialized_, false)),
      width_(std::exchange(o.width_, 0)),
      height_(std::exchange(o.height_, 0)),
      yuv_(std::move(o.yuv_)),
      reduced_(std::move(o.reduced_)) {}

H264Encoder& H264Encoder::operator=(H264Encoder&& o) noexcept {
  if (this != &o) {
    // The handle held so far must be freed before it is overwritten, or it would leak.
    release();
    encoder_ = std::exchange(o.encoder_, nullptr);
    initialized_ = std::exchange(o.initialized_, false);
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
    yuv_ = std::move(o.yuv_);
    reduced_ = std::move(o.reduced_);
  }
  return *this;
}

H264Encoder::~H264Encoder() {
  release();
}

void H264Encoder::release() {
  if (encoder_ == nullptr) return;
  // Uninitialize is called only after a successful InitializeExt; a handle that was merely created
  // is just destroyed.
  if (initialized_) encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
  encoder_ = nullptr;
  initialized_ = false;
}

Status H264Encoder::set_up(std::uint32_t width, std::uint32_t height) {
  // A new size needs a new encoder; the settings stay the same.
  release();
  // The size stays 0x0 until every step below has succeeded. After a failure the next picture
  // therefore differs from the stored size and set-up is tried again, instead of a half-prepared
  // encoder being used.
  width_ = height_ = 0;
  if (int rv = WelsCreateSVCEncoder(&encoder_); rv != 0 || encoder_ == nullptr) {
    encoder_ = nullptr;
    return wrap_encoder_error("could not create the encoder (" + result_text(rv) + ")");
  }
  SEncParamExt p;
  // Fills every field first, so that settings not named below keep the library's defaults.
  encoder_->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = encoder_bitrate;
  p.iMaxBitrate = encoder_bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = encoder_max_frame_rate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // With a single spatial layer the layer is the whole stream, so its size, frame rate and bitrate
  // must repeat those of the picture.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = encoder_max_frame_rate;
  layer.iSpatialBitrate = encoder_bitrate;
  layer.iMaxSpatialBitrate = encoder_bitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // Zero means no periodic keyframes. A receiver that needs a fresh start depends on the caller
  // passing `force_keyframe`.
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 0;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  // Lets the encoder leave out a picture to hold the bitrate; encode_i420 then succeeds with no
  // bytes.
  p.bEnableFrameSkip = true;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iLoopFilterDisableIdc = 0;
  // Before InitializeExt, or the parameter warnings go to standard error.
  int trace = WELS_LOG_QUIET;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (int rv = encoder_->InitializeExt(&p); rv != cmResultSuccess)
    return wrap_encoder_error("could not set up the encoder for " + std::to_string(width) + "x" +
                              std::to_string(height) + " (" + result_text(rv) + ")");
  // Set before the next step that can fail, so that release also uninitialises the encoder if the
  // input format is refused.
  initialized_ = true;
  int format = videoFormatI420;
  if (int rv = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rv != cmResultSuccess)
    return wrap_encoder_error("could not set the input format (" + result_text(rv) + ")");
  width_ = width;
  height_ = height;
  // Allocated together with the stored size, so that the planes and the encoder agree on the
  // dimensions.
  yuv_ = I420Buffer(width, height);
  return {};
}

// Both prepare and encode come through here, so they share the same size rule. An unchanged size
// leaves the encoder alone and it goes on predicting from earlier pictures; a new size starts a
// new stream, which begins with a keyframe.
Result<EncodeSize> H264Encoder::set_up_for(std::uint32_t picture_width, std::uint32_t picture_height) {
  auto size = encode_size(picture_width, picture_height);
  if (!size) return std::move(size).error();
  if (!fits_encoder(size->width, size->height))
    return wrap_encode_error("a picture of " + std::to_string(size->width) + "x" +
                             std::to_string(size->height) + " is larger than 3840x2160");
  if (size->width != width_ || size->height != height_) {
    if (auto s = set_up(size->width, size->height); !s) return std::move(s).error();
  }
  return size;
}

bool H264Encoder::prepared_for(std::uint32_t picture_width, std::uint32_t picture_height) const {
  auto size = encode_size(picture_width, picture_height);
  // Compares the reduced size, not the picture's own: an encoder set up for 2560x1440 is also
  // prepared for 1280x720, as both are encoded at 1280x720.
  return size && initialized_ && size->width == width_ && size->height == height_;
}

// Does the costly set-up ahead of time, so that the first encode of a picture of this size need
// not wait for it.
Status H264Encoder::prepare(std::uint32_t picture_width, std::uint32_t picture_height) {
  auto size = set_up_for(picture_width, picture_height);
  if (!size) return std::move(size).error();
  return {};
}

Result<EncodedPicture> H264Encoder::encode(const CapturedFrame& frame, bool force_keyframe,
                                           std::chrono::milliseconds timestamp) {
  // The conversions below read rows by pointer without checking bounds, so a short buffer must be
  // turned away first.
  if (frame.rgba.size() < static_cast<std::size_t>(frame.width) * frame.height * 4)
    return wrap_encode_error("the picture holds fewer bytes than its size needs");
  auto size = set_up_for(frame.width, frame.height);
  if (!size) return std::move(size).error();
  const std::size_t stride = static_cast<std::size_t>(frame.width) * 4;
  if (size->factor == 1) {
    // An odd last column or row is left out by converting only the even size.
    rgba_to_i420(frame.rgba.data(), stride, yuv_);
  } else {
    // Keeps the top left pixel of each f x f block, without averaging. With f = 2, reduced pixel
    // (3, 5) comes from picture pixel (6, 10). The reduced size was rounded down, so no read
    // passes the picture's last row or column.
    const std::uint32_t f = size->factor;
    reduced_.resize(static_cast<std::size_t>(size->width) * size->height * 4);
    for (std::uint32_t y = 0; y < size->height; ++y) {
      const std::uint8_t* src = frame.rgba.data() + static_cast<std::size_t>(y) * f * stride;
      std::uint8_t* dst = reduced_.data() + static_cast<std::size_t>(y) * size->width * 4;
      for (std::uint32_t x = 0; x < size->width; ++x)
        std::copy_n(src + static_cast<std::size_t>(x) * f * 4, 4, dst + static_cast<std::size_t>(x) * 4);
    }
    rgba_to_i420(reduced_.data(), static_cast<std::size_t>(size->width) * 4, yuv_);
  }
  return encode_i420(yuv_.view(), force_keyframe, timestamp);
}

// Uses the planes left by the last conversion, so the caller need not keep the picture. It sends a
// still picture once more, for instance as a keyframe.
Result<EncodedPicture> H264Encoder::encode_again(bool force_keyframe, std::chrono::milliseconds timestamp) {
  if (yuv_.width() != width_ || yuv_.height() != height_ || width_ == 0)
    return wrap_encode_error("no picture to encode again");
  return encode_i420(yuv_.view(), force_keyframe, timestamp);
}

Result<EncodedPicture> H264Encoder::encode_i420(const I420View& picture, bool force_keyframe,
                                                std::chrono::milliseconds timestamp) {
  // The views from encode and encode_again match the stored size and skip this branch. That
  // matters because set_up replaces `yuv_` and would leave a view of it dangling.
  if (picture.width != width_ || picture.height != height_) {
    if (!fits_encoder(picture.width, picture.height) || picture.width < 16 || picture.height < 16 ||
        picture.width % 2 != 0 || picture.height % 2 != 0)
      return wrap_encode_error("a picture of " + std::to_string(picture.width) + "x" +
                               std::to_string(picture.height) + " cannot be encoded");
    if (auto s = set_up(picture.width, picture.height); !s) return std::move(s).error();
  }
  // Must follow any set_up, since the request belongs to the encoder it is made on and would be
  // lost with a replaced one.
  if (force_keyframe) encoder_->ForceIntraFrame(true);
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = static_cast<int>(picture.width);
  src.iPicHeight = static_cast<int>(picture.height);
  src.iStride[0] = picture.stride_y;
  src.iStride[1] = picture.stride_uv;
  src.iStride[2] = picture.stride_uv;
  // The library's struct declares its plane pointers as mutable, hence the casts for what is only
  // input.
  src.pData[0] = const_cast<unsigned char*>(picture.y);
  src.pData[1] = const_cast<unsigned char*>(picture.u);
  src.pData[2] = const_cast<unsigned char*>(picture.v);
  src.uiTimeStamp = timestamp.count();
  SFrameBSInfo info{};
  if (int rv = encoder_->EncodeFrame(&src, &info); rv != cmResultSuccess)
    return wrap_encode_error(result_text(rv));
  EncodedPicture out;
  // A skipped picture is not an error: the result has empty `data` and `keyframe` false, and there
  // is nothing to send.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t bytes = 0;
    // A layer's NAL units lie back to back in its buffer, so the sum of their lengths is the
    // layer's size: units of 20, 8 and 4000 bytes make one copy of 4028. The bytes are copied
    // because the buffer belongs to the encoder.
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  // Only an IDR picture counts, as decoding can start there without any earlier picture.
  out.keyframe = info.eFrameType == videoFrameTypeIDR;
  return out;
}

// ---- decoder ----

Result<H264Decoder> H264Decoder::create() {
  H264Decoder d;
  if (long rv = WelsCreateDecoder(&d.decoder_); rv != 0 || d.decoder_ == nullptr) {
    d.decoder_ = nullptr;
    return wrap_decoder_error("could not create the decoder (" + result_text(static_cast<int>(rv)) + ")");
  }
  int trace = WELS_LOG_QUIET;
  d.decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // If this fails, the handle is freed by the destructor of `d` on return.
  if (long rv = d.decoder_->Initialize(&param); rv != cmResultSuccess)
    return wrap_decoder_error("could not set up the decoder (" + result_text(static_cast<int>(rv)) + ")");
  return d;
}

H264Decoder::H264Decoder(H264Decoder&& o) noexcept : decoder_(std::exchange(o.decoder_, nullptr)) {}

H264Decoder& H264Decoder::operator=(H264Decoder&& o) noexcept {
  // The previous decoder passes to `o` and is freed when `o` is destroyed.
  std::swap(decoder_, o.decoder_);
  return *this;
}

H264Decoder::~H264Decoder() {
  if (decoder_ == nullptr) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

// Gives a view of the decoder's own planes, which the next decode may overwrite; a caller that
// keeps the picture must copy it first. The NoDelay call asks for the picture of this access unit
// at once rather than with the next one.
Result<std::optional<I420View>> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // Any set bit counts as failure, even a concealed error, so a patched-up picture is not handed
  // out.
  if (state != dsErrorFree) return wrap_decode_error(decoding_state_text(state));
  // The input was accepted but no picture is ready, which is success without a view.
  if (info.iBufferStatus != 1) return std::optional<I420View>();
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  return std::optional<I420View>(I420View{planes[0], planes[1], planes[2], b.iStride[0], b.iStride[1],
                                          static_cast<std::uint32_t>(b.iWidth),
                                          static_cast<std::uint32_t>(b.iHeight)});
}

Result<std::optional<CapturedFrame>> H264Decoder::decode_rgba(std::span<const std::uint8_t> access_unit) {
  auto picture = decode(access_unit);
  if (!picture) return std::move(picture).error();
  if (!*picture) return std::optional<CapturedFrame>();
  const I420View& p = **picture;
  // The conversion copies the planes, so this picture stays valid after further decoding.
  return std::optional<CapturedFrame>(CapturedFrame{i420_to_rgba(p), p.width, p.height});
}

}  // namespace tovanel::media
