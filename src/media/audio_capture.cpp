#include "media/audio_capture.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tovanel::media {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t tone_frames = 960;
// 440 Hz at 48 kHz repeats exactly every 1200 frames (440 / 48000 = 11 / 1200).
constexpr std::uint64_t tone_period = 1200;

void sleep_full(std::chrono::milliseconds d) {
  // sleep_for resumes after interruptions by itself, so the whole step is always slept.
  std::this_thread::sleep_for(d);
}

}  // namespace

SampleBatch sample_batch(const platform::SoundBufferList& list) {
  const auto& b = list.buffers;
  if (b.empty()) return {};
  if (b.size() == 1) return SampleBatch(b[0].samples.begin(), b[0].samples.end());
  std::size_t n = std::min(b[0].samples.size(), b[1].samples.size());
  SampleBatch out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = b[0].samples[i];
    out[2 * i + 1] = b[1].samples[i];
  }
  return out;
}

void sound_sample_handler(core::Sender<SampleBatch>& samples, const platform::SoundBufferList& list) {
  if (list.buffers.empty()) return;
  if (std::getenv("TOVANEL_SOUND_DEBUG")) {
    std::string text;
    for (const auto& buf : list.buffers) {
      float peak = 0;
      for (float s : buf.samples) peak = std::max(peak, std::fabs(s));
      if (!text.empty()) text += ", ";
      text += fmt::format("{}ch {}B peak {:.3f}", buf.channels, buf.samples.size() * sizeof(float), peak);
    }
    core::logger("tovanel::audio::platform")->info("sck audio: {} buffers: {}", list.buffers.size(), text);
  }
  // A closed queue means the sound thread has gone; the stop flag ends the capture soon.
  samples.send(sample_batch(list));
}

void sound_capture_thread(std::shared_ptr<platform::SoundSystem> sound, core::Sender<SampleBatch> samples,
                          StopFlag stop, core::Sender<bool> started) {
  platform::SoundCaptureConfig config;
  // Present with any value, even empty, the program's own sound is captured too.
  config.exclude_own_sound = std::getenv("TOVANEL_SOUND_INCLUDE_SELF") == nullptr;
  auto stream = sound->start_capture(config, [samples](const platform::SoundBufferList& list) mutable {
    sound_sample_handler(samples, list);
  });
  samples.reset();
  if (!stream) {
    core::logger("tovanel::audio::platform")
        ->warn("cannot capture this computer's sound: {}", stream.error().to_string());
    started.send(false);
    return;
  }
  started.send(true);
  started.reset();
  while (!stop->load()) sleep_full(100ms);
}

std::optional<SampleSource> spawn_audio_capture_thread(std::shared_ptr<platform::SoundSystem> sound,
                                                       std::chrono::milliseconds start_timeout) {
  auto samples = core::make_queue<SampleBatch>();
  auto started = core::make_queue<bool>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    core::spawn_named("tovanel-audio-capture", [sound = std::move(sound), tx = std::move(samples.first), stop,
                                                started_tx = std::move(started.first)]() mutable {
      sound_capture_thread(std::move(sound), std::move(tx), stop, std::move(started_tx));
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  bool ok = false;
  if (started.second.receive_for(start_timeout, ok) == core::Receiver<bool>::Wait::item && ok) {
    core::logger("tovanel::audio")->info("capturing this computer's sound");
    return SampleSource{std::move(samples.second), stop};
  }
  // A start that answers late must end at once.
  stop->store(true);
  return std::nullopt;
}

SampleBatch test_tone_batch(std::uint64_t first_frame) {
  SampleBatch batch(2 * tone_frames);
  for (std::size_t i = 0; i < tone_frames; ++i) {
    // The frame number is taken within the tone's period so that float precision does not wear
    // the tone down over a long session; within the first period it is the plain frame count.
    auto n = static_cast<float>((first_frame + i) % tone_period);
    float v = 0.2f * std::sin(n * 440.0f * 6.2831855f / 48000.0f);
    batch[2 * i] = v;
    batch[2 * i + 1] = v;
  }
  return batch;
}

void test_tone_thread(core::Sender<SampleBatch> samples, StopFlag stop) {
  std::uint64_t frame = 0;
  while (!stop->load()) {
    if (!samples.send(test_tone_batch(frame))) return;
    frame += tone_frames;
    sleep_full(20ms);
  }
}

SampleSource spawn_test_tone() {
  auto samples = core::make_queue<SampleBatch>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([tx = std::move(samples.first), stop]() mutable {
      test_tone_thread(std::move(tx), stop);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return SampleSource{std::move(samples.second), stop};
}

}  // namespace tovanel::media
