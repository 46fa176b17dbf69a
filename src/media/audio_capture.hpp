#pragma once
// This computer's sound as batches of interleaved stereo float samples at 48 kHz, for the
// host's sound thread: captured from the system on the thread `tovanel-audio-capture`, or the
// generated 440 Hz test tone.

#include "core/queue.hpp"
#include "platform/sound.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tovanel::media {

// Interleaved stereo (left, right, ...) at 48,000 frames per second; any length.
using SampleBatch = std::vector<float>;
// Set once to stop a batch source; never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct SampleSource {
  core::Receiver<SampleBatch> samples;
  StopFlag stop;
};

// Starts capturing and waits up to `start_timeout` for the stream to run; none when it does not
// (the capture thread has logged why) or when the thread cannot be made.
std::optional<SampleSource> spawn_audio_capture_thread(
    std::shared_ptr<platform::SoundSystem> sound = platform::system_sound(),
    std::chrono::milliseconds start_timeout = std::chrono::seconds(5));

// Starts the test tone: 960 frames of a 440 Hz sine at 0.2 every 20 ms, the same on both sides.
// Throws std::runtime_error("failed to spawn thread") when the thread cannot be made.
SampleSource spawn_test_tone();

// Body of `tovanel-audio-capture`: starts the stream, answers on `started`, runs until `stop`.
void sound_capture_thread(std::shared_ptr<platform::SoundSystem> sound, core::Sender<SampleBatch> samples,
                          StopFlag stop, core::Sender<bool> started);

// Called for every buffer list the system delivers: builds the batch and sends it.
void sound_sample_handler(core::Sender<SampleBatch>& samples, const platform::SoundBufferList& list);

// One buffer passes unchanged; from two or more, the first two interleave, up to the shorter.
SampleBatch sample_batch(const platform::SoundBufferList& list);

// Body of the test-tone thread.
void test_tone_thread(core::Sender<SampleBatch> samples, StopFlag stop);

// The tone's batch that starts at frame `first_frame`.
SampleBatch test_tone_batch(std::uint64_t first_frame);

}  // namespace tovanel::media
