// Time to encode and to decode one 20 ms stereo frame with the host's and the viewer's Opus
// pieces, over 30 s of music-like sound (a few harmonics, a beat and some noise).

#include "media/opus_sender.hpp"
#include "media/sound_player.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

using namespace tovanel;
using Clock = std::chrono::steady_clock;

namespace {

// `first` is the frame's first sample counted from the start of the sound, so the sines run on
// without a jump between frames. Samples are interleaved, left then right.
std::vector<float> music_frame(std::size_t first, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(2 * media::opus_frame_size);
  for (std::size_t i = 0; i < media::opus_frame_size; ++i) {
    double t = static_cast<double>(first + i) / 48000.0;
    // Swells between 0 and 1 twice a second and scales only the 3300 Hz partial.
    double beat = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2 * t);
    double l = 0.2 * std::sin(2 * std::numbers::pi * 220 * t) +
               0.1 * std::sin(2 * std::numbers::pi * 660 * t) +
               0.05 * beat * std::sin(2 * std::numbers::pi * 3300 * t);
    double r =
        0.2 * std::sin(2 * std::numbers::pi * 277 * t) + 0.08 * std::sin(2 * std::numbers::pi * 1108 * t);
    // The sines stay within 0.35 left and 0.28 right, which leaves the noise ample room below full
    // scale at 1.0.
    out[2 * i] = static_cast<float>(l) + noise(rng);
    out[2 * i + 1] = static_cast<float>(r) + noise(rng);
  }
  return out;
}

struct Figures {
  double median_us, p95_us, mean_us;
};

// Sorts its own copy, so the caller's order stays. `us` must not be empty; with 1500 values the
// median is index 750 and p95 index 1425.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[us.size() * 95 / 100], sum / static_cast<double>(us.size())};
}

}  // namespace

int main() {
  constexpr std::size_t frames = 1500;  // 30 s
  std::mt19937 rng(7);
  std::vector<std::vector<float>> input;
  // All input is made up front, which keeps the cost of the sines and noise out of the timings.
  for (std::size_t k = 0; k < frames; ++k) input.push_back(music_frame(k * media::opus_frame_size, rng));

  auto sender = media::OpusSender::create();
  auto player = media::SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), false);
  if (!sender || !player) {
    fmt::print(stderr, "cannot create the Opus encoder or decoder\n");
    return 1;
  }

  std::vector<media::OpusPacket> packets;
  std::vector<double> encode_us, decode_us;
  std::size_t bytes = 0;
  for (const auto& f : input) {
    auto t = Clock::now();
    auto out = sender->encode(f);
    // The clock is read before push_back runs, so growing the vector is not timed.
    encode_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    for (auto& p : out) {
      bytes += p.size();
      packets.push_back(std::move(p));
    }
  }
  // Packets go in the order they were encoded, because an Opus decoder carries state from one to
  // the next.
  for (const auto& p : packets) {
    auto t = Clock::now();
    player->decode(p);
    decode_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }

  auto e = figures(encode_us), d = figures(decode_us);
  fmt::print("Opus 48 kHz stereo, {} bit/s, 20 ms frames, {} frames ({} s)\n", media::opus_bitrate, frames,
             frames / 50);
  fmt::print("encode per frame: median {:.1f} us, p95 {:.1f} us, mean {:.1f} us\n", e.median_us, e.p95_us,
             e.mean_us);
  fmt::print("decode per frame: median {:.1f} us, p95 {:.1f} us, mean {:.1f} us\n", d.median_us, d.p95_us,
             d.mean_us);
  // The rate divides by the sound's length, not by the time spent coding: 480000 bytes over 30 s
  // would print 128.0 kbit/s.
  fmt::print("packets: {}, mean size {:.0f} bytes ({:.1f} kbit/s)\n", packets.size(),
             static_cast<double>(bytes) / static_cast<double>(packets.size()),
             static_cast<double>(bytes) * 8 / (static_cast<double>(frames) / 50.0) / 1000.0);
  return 0;
}
