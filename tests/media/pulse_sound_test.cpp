// The sound layer and the sound pieces against a private PulseAudio daemon whose default sink
// is a float32 48 kHz stereo null sink; its monitor gives back exactly what was played.

#include "media/audio_capture.hpp"
#include "media/opus_sender.hpp"
#include "media/sound_player.hpp"
#include "platform/sound.hpp"

#include "support/desktop.hpp"
#include "tone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace tovanel;
using namespace std::chrono_literals;
using media::sound_test::best_window;
using media::sound_test::stereo_tone;
using media::sound_test::tone_level;

namespace {

// Serves as a stop condition while sound is still arriving, so it answers false where expect_tones
// would record a failure. The tolerance is relative: 0.1 accepts 0.45 to 0.55 on the left and
// 0.225 to 0.275 on the right. Leakage between the channels is not looked at here.
bool tones_back(const std::vector<float>& s, double tolerance) {
  auto w = best_window(s);
  return !w.empty() && std::fabs(tone_level(w, 0, 1000) - 0.5) < 0.5 * tolerance &&
         std::fabs(tone_level(w, 1, 1500) - 0.25) < 0.25 * tolerance;
}

// The fatal assertion leaves only this function, so the calling test carries on after it. Besides
// the two levels, each channel must hold almost nothing of the other's tone, with a fixed bound of
// 0.02 whatever the tolerance.
void expect_tones(const std::vector<float>& s, double tolerance) {
  auto window = best_window(s);
  ASSERT_FALSE(window.empty()) << "the tone did not come back";
  EXPECT_NEAR(tone_level(window, 0, 1000), 0.5, 0.5 * tolerance);
  EXPECT_LT(tone_level(window, 0, 1500), 0.02);
  EXPECT_NEAR(tone_level(window, 1, 1500), 0.25, 0.25 * tolerance);
  EXPECT_LT(tone_level(window, 1, 1000), 0.02);
}

}  // namespace

TEST(PulseSound, DefaultOutputIsTheServersDefaultSink) {
  testsupport::PulseServer pulse;
  // Has to come before the sound system is asked for a device, so that the private daemon answers
  // and not the one of the user's session.
  pulse.use_in_this_process();
  auto device = platform::system_sound()->default_output_device();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ((*device)->name(), "spk");
  auto config = (*device)->default_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->format, platform::SampleFormat::f32);
  auto ranges = (*device)->supported_configs();
  ASSERT_TRUE(ranges);
  ASSERT_FALSE(ranges->empty());
  EXPECT_EQ(ranges->front().channels, 2u);
  EXPECT_EQ(ranges->front().format, platform::SampleFormat::f32);
}

TEST(PulseSound, WithoutAServerThereIsNoDeviceAndNoCapture) {
  testsupport::TempDir dir;
  // The directory is new and empty, so no server can be listening at this path, even on a machine
  // that runs its own daemon. The last argument makes setenv replace a value that is already
  // there.
  setenv("PULSE_SERVER", ("unix:" + dir.path() + "/none").c_str(), 1);
  auto device = platform::system_sound()->default_output_device();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "no output device");
  auto capture = platform::system_sound()->start_capture({}, [](const platform::SoundBufferList&) {});
  EXPECT_FALSE(capture);
  EXPECT_FALSE(media::spawn_audio_capture_thread().has_value());
}

TEST(PulseSound, PlayedSoundIsCapturedBackExactlyWithTimes) {
  testsupport::PulseServer pulse;
  pulse.use_in_this_process();
  auto sound = platform::system_sound();

  // The capture callback refers to these variables. They are declared before the capture so that
  // they are destroyed after it, also when an assertion leaves the test early.
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> captured;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> times;
  platform::SoundCaptureConfig cc;
  // The tone is played by this same process, so leaving out own sound would leave nothing to
  // compare.
  cc.exclude_own_sound = false;
  auto capture = sound->start_capture(cc, [&](const platform::SoundBufferList& list) {
    std::lock_guard lock(m);
    ASSERT_EQ(list.buffers.size(), 1u);
    ASSERT_EQ(list.buffers[0].channels, 2u);
    // Stores the frame position at which this buffer starts, so it must run before the samples are
    // appended.
    times.emplace_back(list.captured_at, captured.size() / 2);
    captured.insert(captured.end(), list.buffers[0].samples.begin(), list.buffers[0].samples.end());
    cv.notify_all();
  });
  ASSERT_TRUE(capture) << capture.error().to_string();
  {
    // An idle null sink feeds its monitor only after a while; play once capture is flowing.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !captured.empty(); }));
  }

  auto device = sound->default_output_device();
  ASSERT_TRUE(device);
  // Counts the frames handed out so far, so that each callback continues the tone at the phase
  // where the last one ended. A restart at zero would put a jump at every buffer edge and break
  // the comparison below.
  std::size_t played = 0;
  auto stream = (*device)->build_stream_f32(
      {2, 48000, platform::SampleFormat::f32},
      [&](std::span<float> out) {
        auto tone = stereo_tone(out.size() / 2, 1000, 0.5, 1500, 0.25, played);
        std::copy(tone.begin(), tone.end(), out.begin());
        played += out.size() / 2;
      },
      [](const std::string& e) { ADD_FAILURE() << e; });
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE((*stream)->start());

  {
    std::unique_lock lock(m);
    // The result is not checked: after a timeout expect_tones runs on the same samples and reports
    // the levels it found. The predicate reads the samples with the lock held, as wait_for takes
    // it back before each call.
    cv.wait_for(lock, 10s, [&] { return tones_back(captured, 0.01); });
  }
  // Both streams are ended before the samples are read without the lock.
  stream->reset();
  capture->reset();
  expect_tones(captured, 0.01);
  // Float samples pass the null sink untouched: a 10 ms stretch of the tone comes back bit for
  // bit at some phase (the two tones repeat together every 96 frames). Several stretches are
  // tried, as a loaded machine may let the output run dry for a moment.
  std::size_t onset = 0;
  while (std::fabs(captured[2 * onset]) < 0.01f) ++onset;
  // The base counts floats and must be even, so that the left channel comes first. At 48 kHz the
  // tones have periods of 48 and 32 frames, which meet every 96, so trying 96 phases covers each
  // possible alignment. The caller makes sure that 960 floats follow the base.
  auto stretch_matches = [&](std::size_t base) {
    for (std::size_t phase = 0; phase < 96; ++phase) {
      auto tone = stereo_tone(480, 1000, 0.5, 1500, 0.25, phase);
      if (std::equal(tone.begin(), tone.end(), captured.begin() + static_cast<std::ptrdiff_t>(base),
                     [](float a, float b) { return std::fabs(a - b) < 1e-6f; }))
        return true;
    }
    return false;
  };
  bool matched = false;
  // Starts 10 ms after the onset, then moves on by one stretch of 480 frames, or 960 floats, until
  // one matches or too few samples are left.
  for (std::size_t base = 2 * (onset + 480); base + 960 <= captured.size() && !matched; base += 2 * 480)
    matched = stretch_matches(base);
  EXPECT_TRUE(matched);

  // Delivery times advance with the frames delivered, give or take a scheduling hiccup.
  ASSERT_GE(times.size(), 3u);
  // Positions are taken at the start of each buffer, so the last buffer's own length is not
  // counted. Three buffers of 480 frames span 960 / 48000 = 0.02 s, to be compared with the time
  // between the first and third timestamps.
  auto by_frames = static_cast<double>(times.back().second - times.front().second) / 48000.0;
  auto by_clock = std::chrono::duration<double>(times.back().first - times.front().first).count();
  EXPECT_NEAR(by_clock, by_frames, 0.25);
}

TEST(PulseSound, OpusSoundThroughThePlayerIsCapturedBack) {
  testsupport::PulseServer pulse;
  pulse.use_in_this_process();
  // Set before the capture is spawned, since the player's sound comes from this process and has to
  // be heard by it.
  setenv("TOVANEL_SOUND_INCLUDE_SELF", "", 1);

  auto source = media::spawn_audio_capture_thread();
  ASSERT_TRUE(source.has_value());
  std::vector<float> captured;
  media::SampleBatch batch;
  // Waits until the capture is flowing. This batch is from before anything was played and is not
  // added to the captured samples.
  ASSERT_EQ(source->samples.receive_for(10s, batch), core::Receiver<media::SampleBatch>::Wait::item);

  auto sender = media::OpusSender::create();
  ASSERT_TRUE(sender);
  auto player = media::SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), true);
  ASSERT_TRUE(player) << player.error().to_string();

  // A cushion of 160 ms first, then one 20 ms packet at a time as a host sends them, until the
  // capture holds a long enough stretch of the tone (or time runs out).
  std::size_t sent = 0;
  auto send_packet = [&] {
    // 960 frames fill exactly one packet, so the encoder holds nothing back between calls, and the
    // offset keeps the tone continuous from packet to packet.
    for (const auto& p : sender->encode(stereo_tone(960, 1000, 0.5, 1500, 0.25, 960 * sent)))
      player->decode(p);
    ++sent;
  };
  while (sent < 8) send_packet();
  auto t0 = std::chrono::steady_clock::now();
  const auto limit = t0 + 15s;
  // The captured samples need no lock here, as this thread alone takes them from the channel and
  // reads them.
  while (!tones_back(captured, 0.1) && std::chrono::steady_clock::now() < limit) {
    // Deadlines are counted from t0 and not from the previous packet, so late wake-ups do not add
    // up. Packet 8 is due at t0 and packet 9 at 20 ms. The subtraction cannot wrap, because 8
    // packets have already been sent.
    std::this_thread::sleep_until(t0 + (sent - 8) * 20ms);
    send_packet();
    while (auto b = source->samples.try_receive()) captured.insert(captured.end(), b->begin(), b->end());
  }
  source->stop->store(true);
  expect_tones(captured, 0.1);
  unsetenv("TOVANEL_SOUND_INCLUDE_SELF");
}

// Two programs play different frequencies at the same time, so the captured spectrum tells whose
// sound got through.
TEST(PulseSound, OwnSoundIsLeftOutOfTheCapture) {
  testsupport::PulseServer pulse;
  pulse.use_in_this_process();
  auto sound = platform::system_sound();

  // This program plays 1000 Hz from before the capture starts.
  auto device = sound->default_output_device();
  ASSERT_TRUE(device);
  std::size_t played = 0;
  auto own = (*device)->build_stream_f32(
      {2, 48000, platform::SampleFormat::f32},
      [&](std::span<float> out) {
        // Played at 0.5, louder than the other program's 0.3, so that a leak would stand out.
        auto tone = stereo_tone(out.size() / 2, 1000, 0.5, 1000, 0.5, played);
        std::copy(tone.begin(), tone.end(), out.begin());
        played += out.size() / 2;
      },
      [](const std::string&) {});
  ASSERT_TRUE(own);
  ASSERT_TRUE((*own)->start());

  std::mutex m;
  std::condition_variable cv;
  std::vector<float> captured;
  platform::SoundCaptureConfig cc;
  cc.exclude_own_sound = true;
  auto capture = sound->start_capture(cc, [&](const platform::SoundBufferList& list) {
    std::lock_guard lock(m);
    for (const auto& b : list.buffers) captured.insert(captured.end(), b.samples.begin(), b.samples.end());
    cv.notify_all();
  });
  ASSERT_TRUE(capture) << capture.error().to_string();

  // Another program starts playing 1500 Hz while the capture runs.
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/tone.raw";
  {
    auto tone = stereo_tone(48000 * 10, 1500, 0.3, 1500, 0.3);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(tone.data(), sizeof(float), tone.size(), f), tone.size());
    std::fclose(f);
  }
  testsupport::ChildProcess::Options o;
  // Points the child process at the private daemon too; otherwise its tone would not reach the
  // sink being captured.
  o.env = pulse.env();
  o.quiet_stderr = true;
  auto other = testsupport::ChildProcess::start(
      {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file}, o);

  // Takes no lock itself, because wait_for calls it with the mutex held. The margin of 0.015 is 5%
  // of the level played.
  auto others_back = [&] {
    auto w = best_window(captured, 1500);
    return !w.empty() && std::fabs(tone_level(w, 0, 1500) - 0.3) < 0.015;
  };
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, 15s, others_back);
  }
  // The capture ends first, so this program's own tone is still playing during the whole
  // recording. After this the samples can be read without the lock.
  capture->reset();
  own->reset();
  auto w = best_window(captured, 1500);
  ASSERT_FALSE(w.empty());
  EXPECT_NEAR(tone_level(w, 0, 1500), 0.3, 0.015);
  EXPECT_NEAR(tone_level(w, 1, 1500), 0.3, 0.015);
  // Nowhere in the capture is this program's own tone.
  auto loudest_own = best_window(captured, 1000);
  // The window is picked for 1000 Hz, the worst case for a leak; 0.01 is 2% of the level this
  // program played.
  EXPECT_LT(tone_level(loudest_own, 0, 1000), 0.01);
  EXPECT_LT(tone_level(loudest_own, 1, 1000), 0.01);
}
