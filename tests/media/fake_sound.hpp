#pragma once
// A sound system in memory: the test delivers captured buffers itself and calls the output
// stream's data callback as a device would; and a wait for what the sound threads do.

#include "platform/sound.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace tovanel::media::sound_test {

class FakeSoundSystem final : public platform::SoundSystem {
 public:
  struct CaptureStream final : platform::SoundCaptureStream {
    explicit CaptureStream(FakeSoundSystem* owner) : owner(owner) {}
    ~CaptureStream() override {
      std::lock_guard lock(owner->mutex);
      owner->capture_handler = nullptr;
      ++owner->captures_stopped;
    }
    FakeSoundSystem* owner;
  };

  struct OutputStream final : platform::SoundOutputStream {
    explicit OutputStream(FakeSoundSystem* owner) : owner(owner) {}
    ~OutputStream() override {
      std::lock_guard lock(owner->mutex);
      owner->f32 = nullptr;
      owner->i16 = nullptr;
    }
    core::Status start() override {
      std::lock_guard lock(owner->mutex);
      owner->started = true;
      return {};
    }
    FakeSoundSystem* owner;
  };

  struct Device final : platform::SoundOutputDevice {
    explicit Device(FakeSoundSystem* owner) : owner(owner) {}
    std::string name() const override { return "fake"; }
    core::Result<std::vector<platform::OutputConfigRange>> supported_configs() override {
      return owner->ranges;
    }
    core::Result<platform::OutputConfig> default_config() override { return owner->default_config; }
    core::Result<std::unique_ptr<platform::SoundOutputStream>> build_stream_f32(
        const platform::OutputConfig& c, platform::OutputCallbackF32 data,
        platform::OutputErrorCallback) override {
      std::lock_guard lock(owner->mutex);
      owner->built = c;
      owner->f32 = std::move(data);
      return std::unique_ptr<platform::SoundOutputStream>(std::make_unique<OutputStream>(owner));
    }
    core::Result<std::unique_ptr<platform::SoundOutputStream>> build_stream_i16(
        const platform::OutputConfig& c, platform::OutputCallbackI16 data,
        platform::OutputErrorCallback) override {
      std::lock_guard lock(owner->mutex);
      owner->built = c;
      owner->i16 = std::move(data);
      return std::unique_ptr<platform::SoundOutputStream>(std::make_unique<OutputStream>(owner));
    }
    FakeSoundSystem* owner;
  };

  core::Result<std::unique_ptr<platform::SoundCaptureStream>> start_capture(
      const platform::SoundCaptureConfig& config, platform::SoundCaptureHandler handler) override {
    std::this_thread::sleep_for(start_delay);
    std::lock_guard lock(mutex);
    capture_config = config;
    if (capture_error) return *capture_error;
    capture_handler = std::move(handler);
    return std::unique_ptr<platform::SoundCaptureStream>(std::make_unique<CaptureStream>(this));
  }

  core::Result<std::unique_ptr<platform::SoundOutputDevice>> default_output_device() override {
    if (!has_device) return core::Error("no output device");
    return std::unique_ptr<platform::SoundOutputDevice>(std::make_unique<Device>(this));
  }

  // Delivers one buffer list as the system would; false when no capture runs.
  bool deliver(const platform::SoundBufferList& list) {
    std::lock_guard lock(mutex);
    if (!capture_handler) return false;
    capture_handler(list);
    return true;
  }

  std::mutex mutex;
  // Capture side.
  std::optional<core::Error> capture_error;
  // How long the system takes to answer a start.
  std::chrono::milliseconds start_delay{0};
  std::optional<platform::SoundCaptureConfig> capture_config;
  platform::SoundCaptureHandler capture_handler;
  int captures_stopped = 0;
  // Output side: a stereo float device at 48 kHz unless a test says otherwise.
  bool has_device = true;
  std::vector<platform::OutputConfigRange> ranges{{2, 8000, 192000, platform::SampleFormat::f32}};
  platform::OutputConfig default_config{2, 48000, platform::SampleFormat::f32};
  std::optional<platform::OutputConfig> built;
  platform::OutputCallbackF32 f32;
  platform::OutputCallbackI16 i16;
  bool started = false;
};

// Polls `pred` until it holds or `limit` has passed: the sound threads deliver on their own time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace tovanel::media::sound_test
