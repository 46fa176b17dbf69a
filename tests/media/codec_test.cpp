#include "media/codec.hpp"

#include "media/h264_reassembler.hpp"
#include "media/rtp_packetizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tovanel::media {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds stamp(int k) {
  return std::chrono::milliseconds(50 * k);
}

// A desktop-like picture: a light background, a dark "window" with text-like stripes at
// (wx, wy), and a coloured block.
CapturedFrame desktop(std::uint32_t w, std::uint32_t h, std::uint32_t wx, std::uint32_t wy) {
  CapturedFrame f{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      std::uint8_t r = 200, g = 210, b = 225;
      if (x >= wx && x < wx + w / 3 && y >= wy && y < wy + h / 3) {
        bool text = (y - wy) % 16 < 9 && ((x - wx) / 6 + (y - wy) / 16) % 7 != 0 && (x - wx) % 6 < 4;
        r = g = b = text ? 30 : 245;
      } else if (x < w / 8 && y > h / 2) {
        r = 40, g = 120, b = 200;
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return f;
}

double psnr_rgb(const CapturedFrame& a, const CapturedFrame& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = static_cast<double>(a.rgba[i]) - b.rgba[i];
    sum += d * d;
    ++n;
  }
  double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(EncodeSize, ReducesByAWholeFactorToEvenSizes) {
  struct Case {
    std::uint32_t w, h, factor, ew, eh;
  } cases[] = {{3840, 2160, 2, 1920, 1080}, {2560, 1440, 2, 1280, 720},  {1921, 1081, 2, 960, 540},
               {1919, 1079, 1, 1918, 1078}, {1920, 1080, 1, 1920, 1080}, {17, 17, 1, 16, 16},
               {5760, 1080, 3, 1920, 360}};
  for (const auto& c : cases) {
    auto s = encode_size(c.w, c.h);
    ASSERT_TRUE(s) << c.w << "x" << c.h;
    EXPECT_EQ(s->factor, c.factor) << c.w << "x" << c.h;
    EXPECT_EQ(s->width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(s->height, c.eh) << c.w << "x" << c.h;
  }
  for (auto [w, h] : {std::pair{15u, 40u}, {17u, 15u}, {0u, 0u}, {7680u, 40u}}) {
    auto s = encode_size(w, h);
    ASSERT_FALSE(s) << w << "x" << h;
    EXPECT_EQ(s.error().to_string(), "frame too small to encode");
  }
}

TEST(ColourConversion, RoundTripsWithinALevelOrTwo) {
  struct Case {
    std::uint8_t r, g, b;
  } colours[] = {{200, 100, 50}, {16, 16, 16}, {235, 235, 235}, {0, 0, 0}, {255, 255, 255}, {30, 200, 90}};
  for (const auto& c : colours) {
    CapturedFrame f{{}, 4, 4};
    CapturedFrame bgra{{}, 4, 4};
    for (int i = 0; i < 16; ++i) {
      f.rgba.insert(f.rgba.end(), {c.r, c.g, c.b, 0});
      bgra.rgba.insert(bgra.rgba.end(), {c.b, c.g, c.r, 0});
    }
    I420Buffer yuv(4, 4), yuv2(4, 4);
    rgba_to_i420(f.rgba.data(), 16, yuv);
    bgra_to_i420(bgra.rgba.data(), 16, yuv2);
    EXPECT_EQ(yuv.y()[0], yuv2.y()[0]);
    auto back = i420_to_rgba(yuv.view());
    auto back_bgra = i420_to_bgra(yuv.view());
    EXPECT_NEAR(back[0], c.r, 2);
    EXPECT_NEAR(back[1], c.g, 2);
    EXPECT_NEAR(back[2], c.b, 2);
    EXPECT_EQ(back[3], 255);
    EXPECT_EQ(back_bgra[0], back[2]);
    EXPECT_EQ(back_bgra[2], back[0]);
  }
  // Limited range: Y 16 is black, and Y below 16 stays black instead of wrapping.
  for (std::uint8_t y : {16, 5}) {
    I420Buffer p(2, 2);
    std::fill_n(p.y(), 4, y);
    *p.u() = 128;
    *p.v() = 128;
    auto rgba = i420_to_rgba(p.view());
    EXPECT_EQ(rgba[0], 0);
    EXPECT_EQ(rgba[1], 0);
    EXPECT_EQ(rgba[2], 0);
  }
}

TEST(H264Encoder, KeyFramesAndSizes) {
  auto encoder = H264Encoder::create();
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  EXPECT_EQ(encoder->width(), 0u);

  auto first = encoder->encode(desktop(640, 360, 10, 10), false, stamp(1));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->keyframe);  // the first picture always is one
  EXPECT_EQ(encoder->width(), 640u);
  auto second = encoder->encode(desktop(640, 360, 20, 10), false, stamp(2));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->keyframe);
  auto forced = encoder->encode(desktop(640, 360, 30, 10), true, stamp(3));
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
  ASSERT_GE(forced->data.size(), 4u);
  EXPECT_TRUE(std::equal(forced->data.begin(), forced->data.begin() + 4, std::begin({0, 0, 0, 1})));
  EXPECT_TRUE(has_keyframe_or_sps(forced->data));

  // A new size makes a new encoder, which starts with a key frame; odd sizes lose a column.
  auto resized = encoder->encode(desktop(801, 601, 30, 10), false, stamp(4));
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->keyframe);
  EXPECT_EQ(encoder->width(), 800u);
  EXPECT_EQ(encoder->height(), 600u);

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto picture = decoder->decode_rgba(resized->data);
  ASSERT_TRUE(picture) << picture.error().to_string();
  ASSERT_TRUE(*picture);
  EXPECT_EQ((*picture)->width, 800u);
  EXPECT_EQ((*picture)->height, 600u);
  EXPECT_EQ((*picture)->rgba.size(), 800u * 600u * 4u);

  // Wide pictures are reduced by picking pixels: 2560x1440 is encoded as 1280x720.
  auto wide = encoder->encode(desktop(2560, 1440, 100, 100), false, stamp(5));
  ASSERT_TRUE(wide);
  EXPECT_EQ(encoder->width(), 1280u);
  EXPECT_EQ(encoder->height(), 720u);
  auto reduced = decoder->decode_rgba(wide->data);
  ASSERT_TRUE(reduced && *reduced);
  CapturedFrame source = desktop(2560, 1440, 100, 100), picked{{}, 1280, 720};
  for (std::uint32_t y = 0; y < 720; ++y)
    for (std::uint32_t x = 0; x < 1280; ++x) {
      const std::uint8_t* p = source.rgba.data() + (static_cast<std::size_t>(2 * y) * 2560 + 2 * x) * 4;
      picked.rgba.insert(picked.rgba.end(), p, p + 4);
    }
  EXPECT_GT(psnr_rgb(**reduced, picked), 30.0);

  auto tall = encoder->encode(desktop(1920, 3900, 0, 0), false, stamp(6));
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().to_string().rfind("H.264 encode: ", 0), 0u) << tall.error().to_string();
  auto tiny = encoder->encode(desktop(15, 40, 0, 0), false, stamp(7));
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().to_string(), "frame too small to encode");
}

TEST(H264Decoder, RefusesWhatIsNotH264) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x41, 0x9a, 0x12, 0x34, 0x56};
  auto r = decoder->decode(junk);
  // A slice without parameter sets gives no picture: an error or nothing yet.
  if (r) {
    EXPECT_FALSE(*r);
  } else {
    EXPECT_EQ(r.error().to_string().rfind("H.264 decode: ", 0), 0u);
  }
}

// A viewer keeps its decoder from one session to the next: each new stream, from an encoder of
// its own at the same or another size, is decoded from its key frame on.
TEST(H264Decoder, TakesEachNewStreamFromItsKeyFrame) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  const std::pair<std::uint32_t, std::uint32_t> streams[] = {{640, 360}, {640, 360}, {800, 600}};
  int k = 0;
  for (auto [w, h] : streams) {
    auto encoder = H264Encoder::create();
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 3; ++i, ++k) {
      CapturedFrame source = desktop(w, h, 10 + 16 * static_cast<std::uint32_t>(k), 20);
      auto encoded = encoder->encode(source, false, stamp(i + 1));
      ASSERT_TRUE(encoded) << encoded.error().to_string();
      EXPECT_EQ(encoded->keyframe, i == 0);
      auto picture = decoder->decode_rgba(encoded->data);
      ASSERT_TRUE(picture) << "stream " << w << "x" << h << ", picture " << i << ": "
                           << picture.error().to_string();
      ASSERT_TRUE(*picture) << "stream " << w << "x" << h << ", picture " << i;
      ASSERT_EQ((*picture)->width, w);
      EXPECT_GT(psnr_rgb(**picture, source), 30.0) << "stream " << w << "x" << h << ", picture " << i;
    }
  }
}

// Encoder -> RTP packets -> reassembler -> decoder, as between host and viewer.
class VideoPath : public ::testing::Test {
 protected:
  H264Encoder encoder = std::move(H264Encoder::create().value());
  H264Decoder decoder = std::move(H264Decoder::create().value());
  testing::RtpPacketizer packetizer;
  H264Reassembler reassembler;
  H264Reassembler::Clock::time_point clock{std::chrono::seconds(5)};
  int keyframe_requests = 0;
  int decode_failures = 0;
  std::vector<CapturedFrame> decoded;

  std::vector<std::vector<std::uint8_t>> encode(int k, bool keyframe = false) {
    auto picture = encoder.encode(frame(k), keyframe, stamp(k));
    EXPECT_TRUE(picture) << picture.error().to_string();
    EXPECT_FALSE(picture->data.empty());
    return packetizer.packetize(picture->data, static_cast<std::uint32_t>(k) * 4500);
  }

  static CapturedFrame frame(int k) { return desktop(640, 480, 20 + 8 * static_cast<std::uint32_t>(k), 40); }

  void deliver(const std::vector<std::uint8_t>& packet) {
    std::vector<ReassemblyItem> out;
    reassembler.push_rtp(packet, clock, out);
    for (auto& item : out) {
      if (item.keyframe_request) {
        ++keyframe_requests;
        continue;
      }
      auto picture = decoder.decode_rgba(item.access_unit);
      if (!picture) {
        ++decode_failures;
      } else if (*picture) {
        decoded.push_back(std::move(**picture));
      }
    }
  }
};

TEST_F(VideoPath, ReorderedPacketsGiveThePictureBack) {
  packetizer.max_payload = 300;  // many fragments per picture
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> late;
  for (int k = 1; k <= 8; ++k) {
    auto packets = encode(k);
    // Packets of a picture arrive shuffled, and the last one of a picture sometimes only after
    // the next picture's packets.
    // (The first packet of the stream sets where the stream starts, so the first picture comes in order.)
    if (k > 1) std::shuffle(packets.begin(), packets.end(), rng);
    if (k % 3 == 0 && packets.size() > 1) {
      late.push_back(packets.back());
      packets.pop_back();
    }
    for (const auto& p : packets) deliver(p);
    if (k % 3 == 1) {
      for (const auto& p : late) deliver(p);
      late.clear();
    }
    clock += 50ms;
  }
  for (const auto& p : late) deliver(p);
  EXPECT_EQ(keyframe_requests, 0);
  EXPECT_EQ(decode_failures, 0);
  ASSERT_EQ(decoded.size(), 8u);
  for (int k = 1; k <= 8; ++k) {
    ASSERT_EQ(decoded[k - 1].width, 640u);
    EXPECT_GT(psnr_rgb(decoded[k - 1], frame(k)), 30.0) << "picture " << k;
  }
}

TEST_F(VideoPath, LostPacketGivesAKeyframeRequest) {
  for (int k = 1; k <= 3; ++k) {
    for (const auto& p : encode(k)) deliver(p);
    clock += 50ms;
  }
  ASSERT_EQ(decoded.size(), 3u);
  auto packets = encode(4);
  packets.erase(packets.begin());  // lost on the way
  for (const auto& p : packets) deliver(p);
  // Later pictures arrive; once the hole is older than 400 ms the reassembler gives up.
  int k = 5;
  for (; keyframe_requests == 0 && k < 20; ++k) {
    clock += 50ms;
    for (const auto& p : encode(k)) deliver(p);
  }
  EXPECT_EQ(keyframe_requests, 1);
  EXPECT_EQ(decoded.size(), 3u);
  // The host answers with a key frame, which passes and decodes; so do the pictures after it.
  for (const auto& p : encode(k, true)) deliver(p);
  for (const auto& p : encode(k + 1)) deliver(p);
  EXPECT_EQ(decode_failures, 0);
  ASSERT_EQ(decoded.size(), 5u);
  EXPECT_GT(psnr_rgb(decoded[4], frame(k + 1)), 30.0);
}

}  // namespace
}  // namespace tovanel::media
