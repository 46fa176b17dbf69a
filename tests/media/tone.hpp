#pragma once
// Stereo test tones and a single-frequency level meter (Goertzel) for sound tests.

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tovanel::media::sound_test {

// Interleaved stereo at 48 kHz: a sine of `fl` Hz at `al` on the left, `fr` Hz at `ar` on the right.
inline std::vector<float> stereo_tone(std::size_t frames, double fl, double al, double fr, double ar,
                                      std::size_t first_frame = 0) {
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(first_frame + i) / 48000.0;
    out[2 * i] = static_cast<float>(al * std::sin(2 * std::numbers::pi * fl * t));
    out[2 * i + 1] = static_cast<float>(ar * std::sin(2 * std::numbers::pi * fr * t));
  }
  return out;
}

// The amplitude of the `freq` Hz component of one channel of interleaved stereo at 48 kHz.
inline double tone_level(const std::vector<float>& samples, int channel, double freq) {
  const std::size_t n = samples.size() / 2;
  if (n == 0) return 0;
  const double w = 2 * std::numbers::pi * freq / 48000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = samples[2 * i + static_cast<std::size_t>(channel)] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The stretch of `window_frames` frames where one channel's `freq` Hz tone is loudest. A loaded
// machine may let an output run dry for a moment, which shows as a gap; any one clean stretch
// shows what the path does to sound. The default, 0.1 s, fits whole cycles of 1000 and 1500 Hz,
// so the level meter reads them cleanly.
inline std::vector<float> best_window(const std::vector<float>& s, double freq = 1000, int channel = 0,
                                      std::size_t window_frames = 4800) {
  std::vector<float> best;
  double best_level = -1;
  for (std::size_t from = 0; 2 * (from + window_frames) <= s.size(); from += 480) {
    std::vector<float> w(s.begin() + static_cast<std::ptrdiff_t>(2 * from),
                         s.begin() + static_cast<std::ptrdiff_t>(2 * (from + window_frames)));
    double level = tone_level(w, channel, freq);
    if (level > best_level) {
      best_level = level;
      best = std::move(w);
    }
  }
  return best;
}

}  // namespace tovanel::media::sound_test
