/*
 * Decodes Opus packets into a bounded queue of stereo samples and plays that queue on the default
 * output device. SoundPlayer::decode() fills the queue on its caller's thread, while the device's
 * callback drains it, resampling by linear interpolation when the device does not run at 48 kHz.
 * Both sides take the queue's mutex. A separate thread opens the device and keeps the stream alive
 * until the stop flag is set; it shares the queue and flags through shared pointers, so it does
 * not depend on the player object's lifetime.
 */
#include "media/sound_player.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "media/opus_sender.hpp"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace tovanel::media {

namespace {

using namespace std::chrono_literals;

// The longest Opus frame, 120 ms, per channel.
constexpr int max_frame_size = 5760;

// Stereo float at 48 kHz when the device takes it, so nothing is converted; else its default.
core::Result<platform::OutputConfig> choose_config(platform::SoundOutputDevice& device) {
  auto ranges = device.supported_configs();
  if (!ranges) return std::move(ranges).error();
  for (const auto& r : *ranges)
    if (r.channels == 2 && r.format == platform::SampleFormat::f32 && r.min_rate <= 48000 &&
        48000 <= r.max_rate)
      return platform::OutputConfig{2, 48000, platform::SampleFormat::f32};
  // The default may have another rate, channel count or format. The callback adapts to the first
  // two, but the playback thread refuses formats other than f32 and i16.
  return device.default_config();
}

}  // namespace

// Keeps the newest `limit` samples: with 8 held, a limit of 10 and 6 arriving, the oldest 4 go.
// `limit` must not exceed the buffer's size, or the writes would wrap onto samples still held.
void SampleRing::append_capped(std::span<const float> samples, std::size_t limit) {
  if (samples.size() > limit) samples = samples.subspan(samples.size() - limit);
  if (size_ + samples.size() > limit) drop_front(size_ + samples.size() - limit);
  for (float s : samples) buf_[(head_ + size_++) % buf_.size()] = s;
}

void SampleRing::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

// `position` counts source frames from the queue's front and may be fractional; `step` is how far
// one output frame advances it, such as 48000 / 44100, about 1.088. Until the queue has reached
// the priming level, the output is silence and nothing is consumed.
void sound_output_callback(std::span<float> out, PlaybackState& st) {
  const std::size_t c = st.channels;
  std::lock_guard lock(st.queue->mutex);
  auto& q = st.queue->samples;
  if (c == 0 || (!st.primed.load() && q.size() < sound_prime_samples)) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  st.primed.store(true);
  // Muting only zeroes the output. The position still advances, so unmuting resumes with current
  // sound instead of a backlog.
  const bool muted = st.mute->load();
  const std::size_t frames = out.size() / c;
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = out.data() + f * c;
    const std::size_t i = st.position < 0 ? 0 : static_cast<std::size_t>(std::floor(st.position));
    // Interpolation needs frame i and the one after it. With 8 samples queued, i = 2 can play but
    // i = 3 cannot, because its right-hand neighbour has not arrived.
    if (2 * i + 2 < q.size()) {
      float left = 0, right = 0;
      if (!muted) {
        const auto frac = static_cast<float>(st.position - static_cast<double>(i));
        left = q[2 * i] + (q[2 * i + 2] - q[2 * i]) * frac;
        right = q[2 * i + 1] + (q[2 * i + 3] - q[2 * i + 1]) * frac;
      }
      frame[0] = left;
      if (c >= 2) frame[1] = right;
      // Mono devices get the left channel alone, and channels beyond the second stay silent.
      std::fill(frame + std::min<std::size_t>(c, 2), frame + c, 0.0f);
      st.position += st.step;
    } else {
      // Underrun: silence, and wait for a new cushion before playing on.
      std::fill(frame, frame + c, 0.0f);
      st.primed.store(false);
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * c), out.end(), 0.0f);
  // Only whole frames passed are removed; the fraction stays in `position`, so the next callback
  // continues without a jump. Ending at 3.25 drops 6 samples and leaves 0.25.
  const double whole = st.position < 0 ? 0.0 : std::floor(st.position);
  q.drop_front(std::min(q.size(), 2 * static_cast<std::size_t>(whole)));
  st.position -= whole;
}

void sound_output_callback_i16(std::span<std::int16_t> out, PlaybackState& st) {
  if (st.scratch.size() < out.size()) st.scratch.resize(out.size(), 0.0f);
  std::span<float> f(st.scratch.data(), out.size());
  sound_output_callback(f, st);
  // NaN passes through clamp unchanged and has no defined integer conversion, so it becomes 0
  // first. Values outside the range saturate: 2.0 gives 32767 and -2.0 gives -32767.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::isnan(f[i]) ? 0 : static_cast<std::int16_t>(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f);
}

// Blocks for as long as sound plays, so it needs a thread of its own. A setup failure returns
// before `playing` is ever set; after a stop request it returns within about 100 ms, and leaving
// the scope releases the stream.
core::Status sound_playback_thread(platform::SoundSystem& sound, std::shared_ptr<SoundQueue> queue,
                                   SharedFlag mute, SharedFlag stop, SharedFlag playing) {
  auto device = sound.default_output_device();
  if (!device) return std::move(device).error();
  auto config = choose_config(**device);
  if (!config) return std::move(config).error();

  auto state = std::make_shared<PlaybackState>();
  state->queue = std::move(queue);
  state->mute = std::move(mute);
  state->channels = config->channels;
  state->step = 48000.0 / static_cast<double>(config->sample_rate);

  auto on_error = [](const std::string& text) {
    core::logger("tovanel::audio::output")->warn("sound output: {}", text);
  };
  // Starts as an error so that the variable exists before the switch; each case then replaces it
  // or returns.
  core::Result<std::unique_ptr<platform::SoundOutputStream>> stream = core::Error("not built");
  switch (config->format) {
    case platform::SampleFormat::f32:
      stream = (*device)->build_stream_f32(
          *config, [state](std::span<float> out) { sound_output_callback(out, *state); }, on_error);
      break;
    case platform::SampleFormat::i16:
      stream = (*device)->build_stream_i16(
          *config, [state](std::span<std::int16_t> out) { sound_output_callback_i16(out, *state); },
          on_error);
      break;
    default:
      return core::Error("sound output format " + platform::sample_format_name(config->format) +
                         " not supported");
  }
  if (!stream) return std::move(stream).error();
  if (auto started = (*stream)->start(); !started) return started;

  core::logger("tovanel::audio::output")
      ->info("playing the other computer's sound ({} Hz, {} channels)", config->sample_rate,
             config->channels);
  playing->store(true);
  while (!stop->load()) std::this_thread::sleep_for(100ms);
  playing->store(false);
  return {};
}

void SoundPlayer::Destroy::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

core::Result<SoundPlayer> SoundPlayer::create(SharedFlag mute, bool play,
                                              std::shared_ptr<platform::SoundSystem> sound) {
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, Destroy> dec(opus_decoder_create(opus_sample_rate, opus_channels, &err));
  if (err != OPUS_OK || !dec)
    return opus_error("opus_decoder_create", err != OPUS_OK ? err : OPUS_ALLOC_FAIL);

  SoundPlayer p;
  p.queue_ = std::make_shared<SoundQueue>();
  p.mute_ = std::move(mute);
  p.stop_ = std::make_shared<std::atomic<bool>>(false);
  p.decoder_ = std::move(dec);
  p.scratch_.resize(static_cast<std::size_t>(max_frame_size) * opus_channels);
  if (play) {
    try {
      // The thread captures the shared pointers, not `p`, which is moved out on return. A missing
      // or failing device is only logged there, so create() still succeeds and packets are still
      // decoded.
      core::spawn_named("tovanel-audio-play", [sound, queue = p.queue_, mute = p.mute_, stop = p.stop_,
                                               playing = p.playing_] {
        if (auto s = sound_playback_thread(*sound, queue, mute, stop, playing); !s)
          core::logger("tovanel::audio")->warn("no sound output: {}", s.error().to_string());
      });
    } catch (const std::system_error& e) {
      return core::Error(e.what()).context("could not start the sound playback thread");
    }
  }
  return p;
}

SoundPlayer::~SoundPlayer() {
  // A moved-from player has no stop flag, so destroying it leaves the thread running for its new
  // owner. The thread is not joined here.
  if (stop_) stop_->store(true);
}

void SoundPlayer::decode(std::span<const std::uint8_t> packet) {
  // A lost packet is concealed for as long as the packets around it last, not for the longest
  // possible frame: 120 ms of filler per loss would crowd the 300 ms queue with silence.
  const bool lost = packet.empty();
  // An empty packet stands for a lost one: null data makes libopus synthesise filler of the
  // requested length. The result counts samples per channel, so 960 means 1920 floats in
  // `scratch_`.
  int n = opus_decode_float(decoder_.get(), lost ? nullptr : packet.data(),
                            static_cast<opus_int32>(packet.size()), scratch_.data(),
                            lost ? last_frames_ : max_frame_size, 0);
  if (n < 0) {
    core::logger("tovanel::audio")->warn("opus decode: {}", opus_error("opus_decode_float", n).to_string());
    return;
  }
  if (!lost && n > 0) last_frames_ = n;
  ++packets_decoded_;
  // The lock is taken only after decoding, so the device callback waits for the copy and not for
  // the decoder.
  std::lock_guard lock(queue_->mutex);
  queue_->samples.append_capped(
      std::span<const float>(scratch_.data(), static_cast<std::size_t>(n) * channels_), sound_queue_limit);
}

// Measures what is queued right now without consuming it; an empty queue gives 0. The scan holds
// the lock, so the output callback waits meanwhile.
float SoundPlayer::peak() const {
  std::lock_guard lock(queue_->mutex);
  float peak = 0;
  const auto& q = queue_->samples;
  for (std::size_t i = 0; i < q.size(); ++i) {
    float v = std::fabs(q[i]);
    if (!std::isnan(v)) peak = std::max(peak, v);
  }
  return peak;
}

}  // namespace tovanel::media
