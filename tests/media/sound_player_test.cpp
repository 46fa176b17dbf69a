/*
 * Checks sound output at two levels. The callback tests build a playback state by hand, fill its
 * queue, call the output callback on the test's own thread, and then compare the device buffer
 * with what is left in the queue. The playback thread tests use a fake sound system instead of a
 * device: they see which stream gets built, pull samples through its stored callback, and read the
 * error when there is no output. Queue, mute flag, priming and position carry over from one
 * callback to the next, so the order of calls within a test matters.
 */
#include "media/sound_player.hpp"

#include "fake_sound.hpp"

#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::media;
using namespace std::chrono_literals;
using media::sound_test::eventually;

namespace {

// A playback state over a queue of `frames` frames: left = frame / 10000, right = -left.
std::shared_ptr<PlaybackState> state_with_ramp(std::size_t frames, unsigned channels = 2,
                                               double rate = 48000) {
  auto st = std::make_shared<PlaybackState>();
  st->queue = std::make_shared<SoundQueue>();
  st->mute = std::make_shared<std::atomic<bool>>(false);
  st->channels = channels;
  // Source frames to advance per device frame: 1 for a 48000 Hz device, about 1.0884 for 44100 Hz.
  st->step = 48000.0 / rate;
  // Each frame has its own value, so an output sample tells which source frame it came from, and
  // the opposite signs show up swapped or mixed channels.
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<float>(i) / 10000.0f;
    v[2 * i + 1] = -static_cast<float>(i) / 10000.0f;
  }
  st->queue->samples.append_capped(v, sound_queue_capacity);
  return st;
}

// Counts samples, not frames: a stereo frame adds two.
std::size_t queue_size(const PlaybackState& st) {
  return st.queue->samples.size();
}

}  // namespace

// 60 ms at 48000 Hz is 2880 frames, so the cases sit one frame below the threshold and exactly on
// it.
TEST(SoundOutputCallback, WaitsFor60msBeforePlayingThenPlaysUnchangedAt48k) {
  struct Case {
    std::size_t frames;
    bool plays;
  } cases[] = {{2879, false}, {2880, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.frames);
    auto st = state_with_ramp(k.frames);
    // Starts at 1.0 so that silence has to be written by the callback; a buffer left untouched
    // would fail.
    std::vector<float> out(2 * 256, 1.0f);
    sound_output_callback(out, *st);
    EXPECT_EQ(st->primed.load(), k.plays);
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(out[2 * i], k.plays ? static_cast<float>(i) / 10000.0f : 0.0f) << i;
      ASSERT_EQ(out[2 * i + 1], k.plays ? -static_cast<float>(i) / 10000.0f : 0.0f) << i;
    }
    // Playing 256 frames takes 512 samples; a callback that is still waiting must leave the queue
    // whole.
    EXPECT_EQ(queue_size(*st), 2 * k.frames - (k.plays ? 512 : 0));
  }
}

TEST(SoundOutputCallback, ResamplesFor44100HzDevice) {
  auto st = state_with_ramp(4800, 2, 44100);
  EXPECT_NEAR(st->step, 1.0884, 1e-4);
  // 441 device frames take 480 source frames: the queue drains at 48,000 frames a second.
  std::vector<float> out(2 * 441);
  sound_output_callback(out, *st);
  // Whole frames already removed plus the fraction into the next one. 441 steps of 48000/44100
  // make 480, within rounding.
  double consumed = static_cast<double>(4800 - queue_size(*st) / 2) + st->position;
  EXPECT_NEAR(consumed, 480.0, 1e-6);
  for (std::size_t k = 0; k < 441; ++k) {
    // Linear interpolation on a straight ramp gives the ramp itself, so device frame 1 should read
    // source position 1.0884, or about 0.00010884.
    double expected = static_cast<double>(k) * st->step / 10000.0;
    ASSERT_NEAR(out[2 * k], expected, 1e-5) << k;
    ASSERT_NEAR(out[2 * k + 1], -expected, 1e-5) << k;
  }
}

// Mono gets the left channel alone: a mix of both would cancel to zero on this ramp. With six
// channels the first two carry the sound and the other four must be overwritten with silence.
TEST(SoundOutputCallback, FillsOtherChannelLayouts) {
  for (unsigned channels : {1u, 6u}) {
    SCOPED_TRACE(channels);
    auto st = state_with_ramp(4000, channels);
    std::vector<float> out(channels * 100, 9.0f);
    sound_output_callback(out, *st);
    for (std::size_t f = 0; f < 100; ++f) {
      ASSERT_EQ(out[f * channels], static_cast<float>(f) / 10000.0f);
      if (channels >= 2) {
        ASSERT_EQ(out[f * channels + 1], -static_cast<float>(f) / 10000.0f);
      }
      for (unsigned c = 2; c < channels; ++c) ASSERT_EQ(out[f * channels + c], 0.0f);
    }
  }
}

TEST(SoundOutputCallback, UnderrunSilencesTheRestAndWaitsForANewCushion) {
  auto st = state_with_ramp(2880);
  std::vector<float> out(2 * 4000, 1.0f);
  sound_output_callback(out, *st);
  // Frames 0..2878 have a following frame to interpolate towards; the rest is silence.
  EXPECT_EQ(out[2 * 2878], 2878 / 10000.0f);
  for (std::size_t i = 2 * 2879; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FALSE(st->primed.load());
  // One frame stays behind: frame 2879 had no successor to interpolate towards, so it waits for
  // more sound.
  EXPECT_EQ(queue_size(*st), 2u);
  // A little more sound is not enough to start again.
  std::vector<float> more(1000, 0.5f);
  // 1000 samples are 500 frames; with the one left over that is 501, far below the 2880 needed to
  // start again.
  st->queue->samples.append_capped(more, sound_queue_limit);
  std::vector<float> next(2 * 100, 1.0f);
  sound_output_callback(next, *st);
  for (float v : next) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(queue_size(*st), 1002u);
}

TEST(SoundOutputCallback, MutedSoundIsConsumedSoUnmutingResumesInStep) {
  auto st = state_with_ramp(14400);
  st->mute->store(true);
  std::vector<float> out(2 * 4800, 1.0f);
  sound_output_callback(out, *st);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // Muting zeroes the output but not the consumption, so 4800 frames are gone and the unmuted call
  // starts at frame 4800, not at 0.
  EXPECT_EQ(queue_size(*st), 2u * (14400 - 4800));
  st->mute->store(false);
  sound_output_callback(out, *st);
  EXPECT_EQ(out[0], 4800 / 10000.0f);
  EXPECT_EQ(out[1], -4800 / 10000.0f);
}

TEST(SoundOutputCallback, SixteenBitDeviceGetsClampedTruncatedSamples) {
  auto st = std::make_shared<PlaybackState>();
  st->queue = std::make_shared<SoundQueue>();
  st->mute = std::make_shared<std::atomic<bool>>(false);
  const float values[] = {-1.5f, -1.0f, 0.5f, 1.0f, 2.0f, -0.00002f};
  // Values are clamped to -1..1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, and -0.00002 gives about -0.66 and so 0.
  const std::int16_t expected[] = {-32767, -32767, 16383, 32767, 32767, 0};
  st->queue->samples.append_capped(values, sound_queue_limit);
  // The six values alone are three frames, too few to start playback; the padding fills the
  // cushion.
  std::vector<float> pad(sound_prime_samples, 0.0f);
  st->queue->samples.append_capped(pad, sound_queue_limit);
  std::vector<std::int16_t> out(6);
  sound_output_callback_i16(out, *st);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(SoundPlaybackThread, ChoosesStereoFloat48kOrTheDefault) {
  using platform::SampleFormat;
  struct Case {
    const char* name;
    std::vector<platform::OutputConfigRange> ranges;
    platform::OutputConfig expected;
  } cases[] = {
      {"stereo float offered",
       {{1, 8000, 96000, SampleFormat::f32}, {2, 8000, 96000, SampleFormat::f32}},
       {2, 48000, SampleFormat::f32}},
      {"only 44.1 kHz", {{2, 44100, 44100, SampleFormat::f32}}, {2, 44100, SampleFormat::i16}},
      {"no stereo float", {{2, 8000, 96000, SampleFormat::i16}}, {2, 44100, SampleFormat::i16}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto fake = std::make_shared<sound_test::FakeSoundSystem>();
    fake->ranges = k.ranges;
    // Differs from the preferred 48000 Hz float in both rate and format, so a fallback to the
    // default cannot be mistaken for a match.
    fake->default_config = {2, 44100, SampleFormat::i16};
    auto mute = std::make_shared<std::atomic<bool>>(false);
    auto player = SoundPlayer::create(mute, true, fake);
    ASSERT_TRUE(player);
    // The stream is started on the playback thread, so its state is polled, each time under the
    // fake's lock.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(fake->mutex);
      return fake->started;
    }));
    // Declared after the player, so the lock is released before the player is destroyed at the end
    // of the pass.
    std::lock_guard lock(fake->mutex);
    ASSERT_TRUE(fake->built.has_value());
    EXPECT_EQ(fake->built->channels, k.expected.channels);
    EXPECT_EQ(fake->built->sample_rate, k.expected.sample_rate);
    EXPECT_EQ(fake->built->format, k.expected.format);
    EXPECT_EQ(static_cast<bool>(fake->f32), k.expected.format == SampleFormat::f32);
    EXPECT_EQ(static_cast<bool>(fake->i16), k.expected.format == SampleFormat::i16);
  }
}

TEST(SoundPlaybackThread, PlaysTheQueueAndStopsWhenThePlayerGoes) {
  auto fake = std::make_shared<sound_test::FakeSoundSystem>();
  std::shared_ptr<SoundQueue> queue;
  {
    auto player = SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), true, fake);
    ASSERT_TRUE(player);
    // Keeps the queue alive on its own, beyond the player's scope.
    queue = player->queue();
    std::vector<float> loud(sound_prime_samples, 0.25f);
    {
      // The playback side may be using the queue by now, unlike in the callback tests, so the
      // append needs the lock.
      std::lock_guard lock(queue->mutex);
      queue->samples.append_capped(loud, sound_queue_limit);
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(fake->mutex);
      return fake->started;
    }));
    EXPECT_TRUE(eventually([&] { return player->playing(); }));
    std::vector<float> out(2 * 100);
    {
      std::lock_guard lock(fake->mutex);
      fake->f32(out);
    }
    EXPECT_EQ(out[0], 0.25f);
  }
  // The thread drops its stream within about 100 ms of the player going.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fake->mutex);
    return !fake->f32;
  }));
}

TEST(SoundPlaybackThread, ReportsWhyThereIsNoOutput) {
  struct Case {
    const char* name;
    bool has_device;
    platform::OutputConfig default_config;
    const char* error;
  } cases[] = {
      {"no device", false, {2, 48000, platform::SampleFormat::f32}, "no output device"},
      {"unusable format",
       true,
       {2, 48000, platform::SampleFormat::u8},
       "sound output format u8 not supported"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sound_test::FakeSoundSystem fake;
    fake.has_device = k.has_device;
    // With no ranges offered, the default configuration is all that is left to choose, which is
    // how the u8 format gets reached.
    fake.ranges.clear();
    fake.default_config = k.default_config;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto playing = std::make_shared<std::atomic<bool>>(false);
    // Called directly rather than through a player, so the error comes back as the return value
    // and the fake on the stack outlives the call.
    auto s = sound_playback_thread(fake, std::make_shared<SoundQueue>(),
                                   std::make_shared<std::atomic<bool>>(false), stop, playing);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), k.error);
    EXPECT_FALSE(playing->load());  // nothing plays: the window shows no sound button
  }
}
