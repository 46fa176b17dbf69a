#pragma once
// The viewer's sound: Opus packets are decoded into a short queue of interleaved stereo samples
// at 48 kHz, which the thread `tovanel-audio-play` plays on the default output device through
// the device's pull callback, resampled to the device's rate. The queue never holds more than
// 300 ms, so the delay stays bounded when the device is slower than the host.

#include "core/error.hpp"
#include "platform/sound.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct OpusDecoder;

namespace tovanel::media {

// A fixed-capacity ring of samples, oldest first.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(capacity) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  // Appends `samples`, first dropping the oldest so that at most `limit` remain (limit <= capacity).
  void append_capped(std::span<const float> samples, std::size_t limit);
  void drop_front(std::size_t n);

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

inline constexpr std::size_t sound_queue_capacity = 48000;
// 300 ms of stereo samples at 48 kHz.
inline constexpr std::size_t sound_queue_limit = 28800;
// Playback starts (and restarts after an underrun) once 60 ms are queued.
inline constexpr std::size_t sound_prime_samples = 5760;

struct SoundQueue {
  std::mutex mutex;
  SampleRing samples{sound_queue_capacity};
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the output callback works with; it belongs to the device's callback alone.
struct PlaybackState {
  std::shared_ptr<SoundQueue> queue;
  SharedFlag mute;
  std::atomic<bool> primed{false};
  unsigned channels = 2;
  // Source frames per device frame: 48000 / the device's rate.
  double step = 1.0;
  // Read position in source frames from the front of the queue.
  double position = 0.0;
  // For 16-bit devices; grows only when a larger buffer arrives.
  std::vector<float> scratch;
};

// Fills a whole device buffer (frames of `state.channels` samples) from the queue.
void sound_output_callback(std::span<float> out, PlaybackState& state);
void sound_output_callback_i16(std::span<std::int16_t> out, PlaybackState& state);

// Body of `tovanel-audio-play`: plays until `stop` is set, with `playing` set while the output
// runs; an error when there is no usable output.
core::Status sound_playback_thread(platform::SoundSystem& sound, std::shared_ptr<SoundQueue> queue,
                                   SharedFlag mute, SharedFlag stop, SharedFlag playing);

class SoundPlayer {
 public:
  // With `play` false (no sound playback wanted) packets are decoded and counted, but no thread
  // and no device are used.
  static core::Result<SoundPlayer> create(
      SharedFlag mute, bool play, std::shared_ptr<platform::SoundSystem> sound = platform::system_sound());
  SoundPlayer(SoundPlayer&&) noexcept = default;
  SoundPlayer& operator=(SoundPlayer&&) noexcept = default;
  // Stops the playback thread (within about 100 ms).
  ~SoundPlayer();

  // Decodes one packet into the queue; an empty packet stands for a lost one and is concealed.
  void decode(std::span<const std::uint8_t> packet);
  // The largest absolute sample now queued; 0 when empty.
  float peak() const;
  std::uint64_t packets_decoded() const { return packets_decoded_; }
  // The decoded sound is being played: the output device is open and running.
  bool playing() const { return playing_->load(); }
  const std::shared_ptr<SoundQueue>& queue() const { return queue_; }

 private:
  struct Destroy {
    void operator()(OpusDecoder* d) const;
  };
  SoundPlayer() = default;

  std::uint64_t packets_decoded_ = 0;
  std::shared_ptr<SoundQueue> queue_;
  SharedFlag mute_;
  SharedFlag stop_;
  SharedFlag playing_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<OpusDecoder, Destroy> decoder_;
  std::uint8_t channels_ = 2;
  // Frames per channel of the last decoded packet: how much a lost packet stands for.
  int last_frames_ = 960;
  std::vector<float> scratch_;
};

}  // namespace tovanel::media
