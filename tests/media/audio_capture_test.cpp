/*
 * Runs audio capture against a fake sound system, and the generated test tone without one. Batches
 * go from the fake's deliver calls to the receiver the test holds; setting the stop flag ends the
 * source, which the test sees as a closed channel. The fake's counters and configuration are read
 * under its mutex.
 */
#include "media/audio_capture.hpp"

#include "fake_sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

using namespace tovanel;
using namespace tovanel::media;
using namespace std::chrono_literals;
using media::sound_test::eventually;

namespace {

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

}  // namespace

TEST(SampleBatch, InterleavesPlanarBuffersAndKeepsInterleavedOnes) {
  // The ramps start 10000 apart, so a sample's value tells which buffer it came from. The shorter
  // planar buffer sets the length: 960 pairs make 1920 samples, and the last 64 of b are dropped.
  auto a = ramp(960, 0), b = ramp(1024, 10000), c = ramp(960, 20000), one = ramp(1920, 0);
  struct Case {
    const char* name;
    std::vector<platform::SoundBuffer> buffers;
    std::size_t size;
  } cases[] = {
      {"one interleaved buffer", {{2, one}}, 1920},
      {"two planar buffers of different lengths", {{1, a}, {1, b}}, 1920},
      {"three buffers use the first two", {{1, a}, {1, b}, {1, c}}, 1920},
      {"no buffer", {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform::SoundBufferList list{k.buffers, {}};
    auto batch = sample_batch(list);
    ASSERT_EQ(batch.size(), k.size);
    if (k.buffers.size() == 1) {
      EXPECT_EQ(batch, one);
    }
    if (k.buffers.size() >= 2) {
      for (std::size_t i = 0; i < 960; ++i) {
        ASSERT_EQ(batch[2 * i], a[i]);
        ASSERT_EQ(batch[2 * i + 1], b[i]);
      }
    }
  }
}

TEST(AudioCapture, DeliversBatchesUntilStopped) {
  auto fake = std::make_shared<sound_test::FakeSoundSystem>();
  auto src = spawn_audio_capture_thread(fake);
  ASSERT_TRUE(src.has_value());
  auto data = ramp(1920, 1);
  ASSERT_TRUE(fake->deliver({{{2, data}}, {}}));
  ASSERT_TRUE(fake->deliver({{}, {}}));  // an empty list sends nothing
  SampleBatch got;
  ASSERT_EQ(src->samples.receive_for(2s, got), core::Receiver<SampleBatch>::Wait::item);
  EXPECT_EQ(got, data);

  src->stop->store(true);
  // The flag is only a request; the channel closes some time later, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return src->samples.is_closed(); }));
  std::lock_guard lock(fake->mutex);
  EXPECT_EQ(fake->captures_stopped, 1);
  EXPECT_EQ(src->samples.size(), 0u);
}

TEST(AudioCapture, RefusedOrLateStartGivesNone) {
  auto refused = std::make_shared<sound_test::FakeSoundSystem>();
  refused->capture_error = core::Error("not permitted");
  EXPECT_FALSE(spawn_audio_capture_thread(refused).has_value());

  // A start that answers after the wait has given up ends at once.
  auto late = std::make_shared<sound_test::FakeSoundSystem>();
  // The caller gives up after 50 ms, but the start answers at 300 ms, when nobody is left to own
  // the capture. The count of 1 shows that it was stopped all the same.
  late->start_delay = 300ms;
  EXPECT_FALSE(spawn_audio_capture_thread(late, 50ms).has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(late->mutex);
    return late->captures_stopped == 1;
  }));
}

TEST(AudioCapture, IncludeSelfVariableCountsWhenPresentEvenEmpty) {
  struct Case {
    const char* value;
    bool exclude;
  } cases[] = {{nullptr, true}, {"", false}, {"1", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    // Set before the spawn, so that the capture started for this case sees it.
    if (k.value)
      setenv("TOVANEL_SOUND_INCLUDE_SELF", k.value, 1);
    else
      unsetenv("TOVANEL_SOUND_INCLUDE_SELF");
    auto fake = std::make_shared<sound_test::FakeSoundSystem>();
    auto src = spawn_audio_capture_thread(fake);
    ASSERT_TRUE(src.has_value());
    // Declared after src, so the mutex is released before src is destroyed.
    std::lock_guard lock(fake->mutex);
    ASSERT_TRUE(fake->capture_config.has_value());
    EXPECT_EQ(fake->capture_config->exclude_own_sound, k.exclude);
    EXPECT_EQ(fake->capture_config->sample_rate, 48000u);
    EXPECT_EQ(fake->capture_config->channels, 2u);
    src->stop->store(true);
  }
  unsetenv("TOVANEL_SOUND_INCLUDE_SELF");
}

TEST(TestTone, StartsAtZeroAndRepeatsWithoutWearingDown) {
  auto first = test_tone_batch(0);
  ASSERT_EQ(first.size(), 1920u);
  EXPECT_EQ(first[0], 0.0f);
  EXPECT_EQ(first[1], 0.0f);
  EXPECT_EQ(first[2], 0.2f * std::sin(440.0f * 6.2831855f / 48000.0f));
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(first[2 * i], first[2 * i + 1]);
  // Many minutes in, the tone is still the same sine.
  auto later = test_tone_batch(1200ull * 100000);
  // At 48000 frames a second, 1200 frames hold exactly 11 cycles of 440 Hz, so a start at any
  // multiple of 1200 has the phase of frame 0 and the samples must match exactly.
  EXPECT_EQ(later, first);

  auto tone = spawn_test_tone();
  SampleBatch got;
  ASSERT_EQ(tone.samples.receive_for(2s, got), core::Receiver<SampleBatch>::Wait::item);
  EXPECT_EQ(got, first);
  ASSERT_EQ(tone.samples.receive_for(2s, got), core::Receiver<SampleBatch>::Wait::item);
  // One batch is 960 stereo frames, so the second starts at frame 960.
  EXPECT_EQ(got, test_tone_batch(960));
  tone.stop->store(true);
  // Batches queued before the stop took effect may still come out, so they are dropped until the
  // channel reports closed.
  EXPECT_TRUE(eventually([&] {
    SampleBatch drop;
    return tone.samples.receive_for(10ms, drop) == core::Receiver<SampleBatch>::Wait::closed;
  }));
}
