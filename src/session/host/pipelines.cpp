/*
 * Turns captured pictures and sound into encoded samples on two blocking threads, and hands them
 * through bounded queues to coroutine tasks that write them to the tracks. Each spawn function
 * makes the queue, starts the thread with the sending end, then starts the writer with the
 * receiving end. The session steers the threads only through atomics: stop, key-frame request and
 * display choice. A full queue holds its producer back, and a failed track write ends the writer,
 * which makes the producer's next send fail. The encode loop takes its timing from small functions
 * without state, and a spare encoder passes from one session to the next.
 */
#include "session/host/pipelines.hpp"

#include "core/log.hpp"
#include "core/spare.hpp"
#include "core/switches.hpp"
#include "core/thread.hpp"
#include "media/audio_capture.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "media/opus_sender.hpp"

#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <system_error>
#include <thread>

namespace tovanel::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

auto log() {
  static auto l = core::logger("tovanel::host");
  return l;
}

// At most 25 pictures a second.
constexpr auto min_picture_interval = 40ms;
// Doubles as the longest interval between pictures of a still screen and the cap on a sample's
// duration.
constexpr auto max_picture_interval = 1s;
// Also bounds how long the encode loop can sit in a capture wait before it looks at the stop flag
// and display choice again.
constexpr auto idle_picture_wait = 200ms;
constexpr auto sound_wait = 200ms;
// Packets carry no duration of their own here, so this must match the length the Opus encoder
// produces.
constexpr auto sound_packet_duration = 20ms;

struct VideoSample {
  std::vector<std::uint8_t> bytes;
  std::chrono::nanoseconds duration{};
};

// One encoder kept set up between sessions: setting one up takes longer than encoding a key
// frame, and the next viewer's first picture need not wait for it. A session's encoder becomes
// the spare when its sharing ends quietly.
core::Spare<media::H264Encoder>& spare_encoder() {
  static core::Spare<media::H264Encoder> spare;
  return spare;
}

void keep_spare(media::H264Encoder encoder) {
  spare_encoder().keep(std::move(encoder));
}

// The size is captured by value, so the returned test stays valid after the caller's argument is
// gone.
auto prepared_for(media::PictureSize size) {
  return [size](const media::H264Encoder& e) { return e.prepared_for(size.width, size.height); };
}

// An encoder for pictures of `size`: the spare one when it is set up for them, else a new one
// set up now (a failure to set it up shows again, as the error, at the first picture).
core::Result<media::H264Encoder> encoder_for(media::PictureSize size) {
  if (auto ready = spare_encoder().take_if(prepared_for(size))) return std::move(*ready);
  auto encoder = media::H264Encoder::create();
  if (encoder) (void)encoder->prepare(size.width, size.height);
  return encoder;
}

// Only the sentinel becomes nullopt, which leaves the pick to the capture; index 0 is a real
// choice.
std::optional<std::uint32_t> as_index(std::uint32_t choice) {
  if (choice == no_display_chosen) return std::nullopt;
  return choice;
}

// Writes every queued item to the track until the queue closes or a write fails; then the
// queue's receiving end goes, so the producing thread's next send fails and it ends too.
template <class Item, class Duration>
asio::awaitable<void> media_writer_task(core::Receiver<Item> items, LocalTrackPtr track, Duration duration) {
  while (auto item = co_await items.receive()) {
    // `duration` gives both the bytes and the time. The bytes are a view into `item`, so the item
    // must stay alive until the write returns.
    if (!track->write_sample(duration(*item).first, duration(*item).second)) co_return;
  }
}

class EncodeThread {
 public:
  EncodeThread(EncodeStart start, core::Sender<VideoSample> out)
      : s_(std::move(start)), out_(std::move(out)) {}

  // A set stop flag and a closed queue both count as quiet endings, so neither sends the viewer a
  // notice.
  void run() {
    if (auto error = encode_loop()) fail(*error);
  }

 private:
  // Gives the error of a failure ending; none for a quiet one.
  std::optional<core::Error> encode_loop() {
    auto& flags = s_.flags;
    std::uint32_t current = flags.display_choice->load();
    auto source = media::start_capture(s_.config->test_pattern, as_index(current));
    if (!source) return std::move(source).error();
    // Set up while the capture takes its first picture.
    auto encoder = encoder_for((*source)->picture_size());
    if (!encoder) return std::move(encoder).error();

    // Starts one second back, so the first interval is already past the maximum: a first picture
    // after 300 ms has 1.3 s elapsed and gets a duration of 1 s.
    auto last_encode = Clock::now() - 1s;
    // Stays true until a non-empty picture has been queued, so an encoder that returns no bytes is
    // asked for a key frame again on the next pass.
    bool keyframe_due = true;
    bool fresh = false;
    bool converted = false;  // the encoder holds `stored` in I420 already
    // Kept after encoding, so a still screen can be sent again each second and a key-frame request
    // can be met without a new capture.
    std::optional<media::CapturedFrame> stored;
    while (!flags.stop->load()) {
      const std::uint32_t chosen = flags.display_choice->load();
      if (chosen != current) {
        // The old capture goes before the new one starts. `source` holds nothing usable until it
        // is assigned again, so both branches below must assign it or return.
        source->reset();
        auto next = media::start_capture(s_.config->test_pattern, as_index(chosen));
        if (next) {
          source = std::move(next);
          // The old screen's picture must not be sent as the new one's; without a stored picture
          // decide_encode waits for the first new capture.
          stored.reset();
          converted = false;
          keyframe_due = true;
          current = chosen;
          const auto size = (*source)->picture_size();
          (void)encoder->prepare(size.width, size.height);
        } else {
          // Screens are logged counting from one, so index 1 reads as screen 2, and 0 means no
          // choice was made.
          log()->warn("could not switch to screen {}: {}", chosen == no_display_chosen ? 0 : chosen + 1,
                      next.error().to_string());
          // Putting the old choice back makes the next pass see no change; otherwise the failed
          // switch would be tried again on every turn.
          flags.display_choice->store(current);
          auto again = media::start_capture(s_.config->test_pattern, as_index(current));
          if (!again) return std::move(again).error();
          source = std::move(again);
        }
      }

      if (auto picture = (*source)->next_frame(picture_wait(fresh, Clock::now() - last_encode))) {
        // A newer picture replaces one not yet encoded, so the encoder gets the latest state of
        // the screen and no backlog builds up.
        stored = std::move(*picture);
        fresh = true;
      }
      // A key-frame request by RTCP from the viewer's side counts like one on "control".
      if (s_.video->keyframe_requests().try_take()) flags.keyframe->store(true);

      const auto now = Clock::now();
      const auto elapsed = now - last_encode;
      auto decision = decide_encode(stored.has_value(), fresh, keyframe_due, flags.keyframe->load(), elapsed);
      if (decision == EncodeDecision::Wait) continue;
      const bool key = decision == EncodeDecision::EncodeKeyframe;
      // Cleared before encoding, so a request that arrives while the encoder works stays set and
      // leads to another key frame.
      if (key) flags.keyframe->store(false);
      const auto timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
      // A new picture needs its pixels converted; a repeat reuses the I420 copy the encoder holds.
      // `stored` has a value here, because the decision is Wait without one.
      auto picture = fresh || !converted ? encoder->encode(*stored, key, timestamp)
                                         : encoder->encode_again(key, timestamp);
      if (!picture) return std::move(picture).error();
      converted = true;
      if (!picture->data.empty()) {
        if (keyframe_due) log()->debug("picture encoded as a key frame: {} bytes", picture->data.size());
        // Taken after the encode, so the 40 ms count from its end: an encode of 10 ms puts the
        // starts at least 50 ms apart.
        last_encode = Clock::now();
        // Blocks while the queue is full, which slows capture to the writer's pace. A false result
        // means the writer has ended.
        if (!out_.send_blocking(VideoSample{std::move(picture->data), picture_duration(elapsed)}))
          return std::nullopt;
        keyframe_due = false;
      }
      fresh = false;
    }
    // Reached only through the stop flag; the returns inside the loop do not keep their encoder.
    keep_spare(std::move(*encoder));
    return std::nullopt;
  }

  // Two audiences: the viewer gets a readable sentence through the notice queue, the person at
  // this computer gets the raw error in the status.
  void fail(const core::Error& error) {
    const auto text = error.to_string();
    log()->warn("screen sharing stopped: {}", text);
    s_.notices.send(screen_failure_notice(text));
    s_.shared->status.set_notice(s_.session, "Screen sharing failed: " + text);
  }

  EncodeStart s_;
  core::Sender<VideoSample> out_;
};

void sound_thread(bool test_pattern, std::shared_ptr<std::atomic<bool>> stop,
                  core::Sender<media::OpusPacket> out) {
  std::optional<media::SampleSource> source;
  if (test_pattern) {
    try {
      source = media::spawn_test_tone();
    } catch (const std::runtime_error&) {
      return;
    }
  } else {
    source = media::spawn_audio_capture_thread();
  }
  // The source has a stop flag of its own, apart from the session's, so each return after this
  // point has to set it.
  if (!source) return;
  auto encoder = media::OpusSender::create();
  if (!encoder) {
    log()->warn("no sound: {}", encoder.error().to_string());
    source->stop->store(true);
    return;
  }
  while (!stop->load()) {
    media::SampleBatch batch;
    // The time limit lets the loop see the session's stop flag even when no samples arrive.
    auto got = source->samples.receive_for(sound_wait, batch);
    if (got == core::Receiver<media::SampleBatch>::Wait::closed) {
      // A source that has ended answers at once; keep to the usual pace until the stop flag.
      std::this_thread::sleep_for(sound_wait);
      continue;
    }
    if (got != core::Receiver<media::SampleBatch>::Wait::item) continue;
    for (auto& packet : encoder->encode(batch)) {
      if (!out.send_blocking(std::move(packet))) {
        source->stop->store(true);
        return;
      }
    }
  }
  source->stop->store(true);
}

}  // namespace

// With a new picture waiting, 15 ms since the last encode gives a wait of 25 ms; 55 ms would give
// minus 15, which is raised to 1 ms.
std::chrono::nanoseconds picture_wait(bool fresh, std::chrono::nanoseconds since_encode) {
  if (!fresh) return idle_picture_wait;
  return std::max<std::chrono::nanoseconds>(min_picture_interval - since_encode, 1ms);
}

// The order of the tests matters: key frames come before the pacing, so a request 5 ms after the
// last encode is met at once. A new picture at 25 ms waits, at 40 ms it is encoded, and an
// unchanged one goes out again at 1 s.
EncodeDecision decide_encode(bool stored, bool fresh, bool keyframe_due, bool keyframe_requested,
                             std::chrono::nanoseconds since_encode) {
  if (!stored) return EncodeDecision::Wait;
  if (keyframe_due || keyframe_requested) return EncodeDecision::EncodeKeyframe;
  if (since_encode >= max_picture_interval) return EncodeDecision::Encode;
  if (fresh && since_encode >= min_picture_interval) return EncodeDecision::Encode;
  return EncodeDecision::Wait;
}

std::chrono::nanoseconds picture_duration(std::chrono::nanoseconds since_encode) {
  return std::min<std::chrono::nanoseconds>(since_encode, max_picture_interval);
}

void prepare_spare_encoder(bool test_pattern) {
  media::PictureSize size{media::TestPattern::width, media::TestPattern::height};
  if (!test_pattern) {
    auto rect = media::shared_display_rect();
    if (!rect) return;
    size = {rect->width, rect->height};
  }
  // Avoids a second slow setup when the spare already fits this size.
  if (spare_encoder().holds(prepared_for(size))) return;
  auto encoder = media::H264Encoder::create();
  // Unlike encoder_for, this keeps nothing when the setup fails, so the next session makes its own
  // encoder and meets the error itself.
  if (encoder && encoder->prepare(size.width, size.height)) keep_spare(std::move(*encoder));
}

// Matches case-sensitive fragments of the error text, so rewording those errors where they arise
// changes what the viewer reads. The TCC test comes first and wins if several fragments occur;
// unmatched text is passed on as it is.
std::string screen_failure_notice(const std::string& error_text) {
  if (error_text.find("declined TCC") != std::string::npos) {
    return "The other computer has not allowed screen sharing yet. On that Mac, open System Settings "
           "\xe2\x86\x92 "
           "Privacy & Security \xe2\x86\x92 Screen & System Audio Recording, turn on Tovanel Remote Desktop, "
           "then "
           "quit and reopen the app there.";
  }
  if (error_text.find("not allowed") != std::string::npos ||
      error_text.find("nobody approved") != std::string::npos) {
    return "The person at the other computer did not allow screen sharing.";
  }
  return "The other computer could not share its screen: " + error_text;
}

std::thread spawn_encode_thread(core::Runtime& runtime, EncodeStart start) {
  auto [tx, rx] = core::make_bounded_queue<VideoSample>(video_queue_pictures);
  // Copied before `start` is moved into the thread below, as the writer task needs the track too.
  auto track = start.video;
  std::thread thread;
  try {
    // The shared pointer keeps the lambda copyable and lets it call the non-const run(); the
    // object lives as long as the thread's function.
    thread = core::start_named("tovanel-encode", [encoder = std::make_shared<EncodeThread>(
                                                      std::move(start), std::move(tx))] { encoder->run(); });
  } catch (const std::system_error& e) {
    log()->warn("screen sharing stopped: could not start the encode thread: {}", e.what());
    // Returning here leaves out the writer task, which would have no producer.
    return thread;
  }
  asio::co_spawn(
      runtime.executor(),
      media_writer_task(std::move(rx), std::move(track),
                        [](const VideoSample& s) {
                          return std::pair<std::span<const std::uint8_t>, std::chrono::nanoseconds>(
                              s.bytes, s.duration);
                        }),
      runtime.running().until_done());
  return thread;
}

std::thread spawn_sound_thread(core::Runtime& runtime, bool test_pattern, LocalTrackPtr audio,
                               std::shared_ptr<std::atomic<bool>> stop) {
  std::thread thread;
  if (core::NO_SOUND_CAPTURE.load()) return thread;
  // 50 packets of 20 ms hold one second of sound before the thread has to wait.
  auto [tx, rx] = core::make_bounded_queue<media::OpusPacket>(sound_queue_packets);
  try {
    // The lambda is mutable because it moves the flag and the sender on into sound_thread, so it
    // can run only once.
    thread = core::start_named("tovanel-sound",
                               [test_pattern, stop = std::move(stop), tx = std::move(tx)]() mutable {
                                 sound_thread(test_pattern, std::move(stop), std::move(tx));
                               });
  } catch (const std::system_error& e) {
    log()->warn("no sound: could not start the sound thread: {}", e.what());
    return thread;
  }
  asio::co_spawn(
      runtime.executor(),
      media_writer_task(std::move(rx), std::move(audio),
                        [](const media::OpusPacket& p) {
                          return std::pair<std::span<const std::uint8_t>, std::chrono::nanoseconds>(
                              p, sound_packet_duration);
                        }),
      runtime.running().until_done());
  return thread;
}

}  // namespace tovanel::session
