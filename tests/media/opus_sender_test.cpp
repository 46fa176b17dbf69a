/*
 * Checks Opus encoding and the player's decoding by passing generated stereo tones through the
 * encoder and reading what the decoder leaves in the player's sample queue. The players are made
 * with playback off, so nothing drains the queue and its size can be compared with exact numbers.
 * That queue is shared state behind its own mutex, which has to be held for each direct access to
 * the samples.
 */
#include "media/opus_sender.hpp"
#include "media/sound_player.hpp"

#include "fake_sound.hpp"
#include "tone.hpp"

#include <gtest/gtest.h>
#include <opus.h>

using namespace tovanel;
using namespace tovanel::media;
using sound_test::stereo_tone;
using sound_test::tone_level;

namespace {

// Throws rather than asserts, because gtest's fatal assertions work only in functions returning
// void; the exception still fails the calling test.
SoundPlayer silent_player() {
  auto p = SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), false);
  if (!p) throw std::runtime_error(p.error().to_string());
  return std::move(*p);
}

std::vector<float> queued(const SoundPlayer& p) {
  std::lock_guard lock(p.queue()->mutex);
  const auto& q = p.queue()->samples;
  std::vector<float> out(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) out[i] = q[i];
  return out;
}

// Counts single floats, two per stereo frame: 20 ms at 48 kHz is 960 frames, so 1920.
std::size_t queued_size(const SoundPlayer& p) {
  std::lock_guard lock(p.queue()->mutex);
  return p.queue()->samples.size();
}

}  // namespace

// The first 500 frames are 1000 floats, short of the 1920 a packet takes, so all stay pending.
// With 1500 frames more there are 4000: two packets use 3840 and 160 remain.
TEST(OpusSender, EncodesWhole20msFramesAndKeepsTheRest) {
  auto sender = OpusSender::create();
  ASSERT_TRUE(sender) << sender.error().to_string();
  EXPECT_TRUE(sender->encode(stereo_tone(500, 440, 0.3, 440, 0.3)).empty());
  EXPECT_EQ(sender->pending(), 1000u);
  auto packets = sender->encode(stereo_tone(1500, 440, 0.3, 440, 0.3, 500));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(sender->pending(), 160u);
  for (const auto& p : packets) {
    EXPECT_FALSE(p.empty());
    EXPECT_LE(p.size(), opus_max_packet);
    // Samples per frame times frames gives the packet's length per channel, however the encoder
    // divided it.
    EXPECT_EQ(opus_packet_get_samples_per_frame(p.data(), 48000) *
                  opus_packet_get_nb_frames(p.data(), static_cast<opus_int32>(p.size())),
              960);
    EXPECT_EQ(opus_packet_get_nb_channels(p.data()), 2);
  }
}

TEST(OpusSender, ErrorTextsNameTheCall) {
  EXPECT_EQ(opus_error("opus_encoder_create", OPUS_BAD_ARG).to_string(),
            "opus_encoder_create: invalid argument");
  // Codes libopus does not know read as its unknown error.
  EXPECT_EQ(opus_error("opus_decode_float", -42).to_string(), "opus_decode_float: unknown error");
}

// Each channel has its own tone and level, so swapped or mixed channels would show up.
TEST(OpusRoundTrip, KeepsEachChannelsToneAndTheNewest300ms) {
  auto sender = OpusSender::create();
  ASSERT_TRUE(sender);
  auto player = silent_player();
  // One second of sound: 50 packets, of which the queue keeps the newest 300 ms.
  auto packets = sender->encode(stereo_tone(48000, 1000, 0.5, 1500, 0.25));
  ASSERT_EQ(packets.size(), 50u);
  for (const auto& p : packets) player.decode(p);
  EXPECT_EQ(player.packets_decoded(), 50u);
  auto q = queued(player);
  ASSERT_EQ(q.size(), sound_queue_limit);
  // Opus is lossy, so each level may be off by a tenth.
  EXPECT_NEAR(tone_level(q, 0, 1000), 0.5, 0.05);
  EXPECT_LT(tone_level(q, 0, 1500), 0.01);
  EXPECT_NEAR(tone_level(q, 1, 1500), 0.25, 0.025);
  EXPECT_LT(tone_level(q, 1, 1000), 0.01);
}

TEST(OpusRoundTrip, QueueDropsTheOldest) {
  auto sender = OpusSender::create();
  ASSERT_TRUE(sender);
  auto player = silent_player();
  // 30 packets of silence, then 10 of a loud tone: the kept 15 packets are 5 silent, 10 loud.
  auto quiet = sender->encode(std::vector<float>(30 * 1920, 0.0f));
  auto loud = sender->encode(stereo_tone(9600, 1000, 0.8, 1000, 0.8));
  for (const auto& p : quiet) player.decode(p);
  for (const auto& p : loud) player.decode(p);
  EXPECT_EQ(player.packets_decoded(), 40u);
  auto q = queued(player);
  // 40 packets decode to 76800 floats; the limit of 28800 leaves the last 15 packets.
  ASSERT_EQ(q.size(), 28800u);
  float head = 0;
  // Checks four of the five silent packets, leaving one as a margin before the tone.
  for (std::size_t i = 0; i < 4 * 1920; ++i) head = std::max(head, std::fabs(q[i]));
  EXPECT_LT(head, 0.01f);
  EXPECT_GT(player.peak(), 0.6f);
}

TEST(SoundPlayerDecode, LostPacketIsConcealedForTheLastPacketsLength) {
  // Packets of 10, 20 and 60 ms: an empty packet after each stands for as much sound.
  for (int frame : {480, 960, 2880}) {
    SCOPED_TRACE(frame);
    int err = 0;
    // OpusSender makes 20 ms packets only, so the other lengths need a bare encoder.
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    auto pcm = stereo_tone(static_cast<std::size_t>(frame), 440, 0.3, 440, 0.3);
    std::vector<std::uint8_t> packet(4000);
    int n = opus_encode_float(enc, pcm.data(), frame, packet.data(), 4000);
    opus_encoder_destroy(enc);
    ASSERT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));

    auto player = silent_player();
    player.decode(packet);
    ASSERT_EQ(queued_size(player), static_cast<std::size_t>(2 * frame));
    player.decode({});
    EXPECT_EQ(player.packets_decoded(), 2u);
    // A concealed loss adds as much as the packet before it: for 480 frames the queue goes from
    // 960 to 1920 floats.
    EXPECT_EQ(queued_size(player), static_cast<std::size_t>(4 * frame));
  }
  // Before any packet, a loss stands for one 20 ms frame.
  auto player = silent_player();
  player.decode({});
  EXPECT_EQ(player.packets_decoded(), 1u);
  EXPECT_EQ(queued_size(player), 1920u);
}

TEST(SoundPlayerDecode, BrokenPacketIsDroppedAndNotCounted) {
  auto player = silent_player();
  const std::uint8_t broken[] = {0x03, 0x00};  // a code-3 packet that claims no frames
  // Unlike an empty packet, which counts as a loss and adds sound, a malformed one changes neither
  // the count nor the queue.
  player.decode(broken);
  EXPECT_EQ(player.packets_decoded(), 0u);
  EXPECT_EQ(queued_size(player), 0u);
}

TEST(SoundPlayerDecode, PeakSkipsNanAndIsZeroWhenEmpty) {
  auto player = silent_player();
  EXPECT_EQ(player.peak(), 0.0f);
  // The largest magnitude is negative and comes before the NaN, so both a missing absolute value
  // and a maximum reset by NaN would be noticed.
  const float values[] = {0.1f, -0.8f, std::nanf(""), 0.5f};
  {
    std::lock_guard lock(player.queue()->mutex);
    player.queue()->samples.append_capped(values, sound_queue_limit);
  }
  EXPECT_EQ(player.peak(), 0.8f);
}

TEST(SoundPlayerDecode, WithoutPlaybackNoDeviceIsOpened) {
  auto fake = std::make_shared<sound_test::FakeSoundSystem>();
  auto player = SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), false, fake);
  ASSERT_TRUE(player);
  player->decode({});
  // Gives a device opened on another thread time to show up before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(fake->mutex);
  EXPECT_FALSE(fake->built.has_value());
}
