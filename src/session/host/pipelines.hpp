#pragma once
// The hosting session's two media pipelines, each one named OS thread that produces encoded
// media and one task on the runtime that writes it to a local track:
// - video: `tovanel-encode` takes pictures from the screen (or the test picture), paces them,
//   encodes them to H.264 and queues them (2 at most) for the "Screen" track;
// - sound: `tovanel-sound` takes sample batches from the sound capture (or the test tone),
//   encodes them to 20 ms Opus packets and queues them (50 at most) for the "Sound" track.
// The threads end by themselves when the session sets its stop flag or their writer task has
// ended; the session joins them before it counts as ended, because they post to the runtime.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "session/host/host.hpp"
#include "session/peer/peer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tovanel::session {

inline constexpr std::uint32_t no_display_chosen = 0xFFFFFFFF;
inline constexpr std::size_t video_queue_pictures = 2;
inline constexpr std::size_t sound_queue_packets = 50;

// The values a session shares with its media threads, which read them without a lock.
struct MediaFlags {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> display_choice =
      std::make_shared<std::atomic<std::uint32_t>>(no_display_chosen);
};

struct EncodeStart {
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<HostShared> shared;
  std::uint64_t session = 0;  // whose status the failure notice goes to
  LocalTrackPtr video;
  MediaFlags flags;
  core::Sender<std::string> notices;  // texts for the viewer
};

// Starts `tovanel-encode` and the video writer task; returns at once with the thread (not
// joinable when it could not be started).
std::thread spawn_encode_thread(core::Runtime& runtime, EncodeStart start);

// Starts `tovanel-sound` and the sound writer task, unless NO_SOUND_CAPTURE is set; returns at
// once with the thread (not joinable when there is none).
std::thread spawn_sound_thread(core::Runtime& runtime, bool test_pattern, LocalTrackPtr audio,
                               std::shared_ptr<std::atomic<bool>> stop);

// Sets up an H.264 encoder for the screen that sharing will start with (the main display, or the
// test picture), and keeps it for the next session's encode thread. Blocking; run it while no
// viewer waits, such as when hosting starts.
void prepare_spare_encoder(bool test_pattern);

// ---- the encode thread's decisions, as pure functions ----

// The longest wait for the next picture: 200 ms while no new picture is waiting; otherwise
// what is left of the 40 ms since the last encode, at least 1 ms.
std::chrono::nanoseconds picture_wait(bool fresh, std::chrono::nanoseconds since_encode);

enum class EncodeDecision { Wait, Encode, EncodeKeyframe };

// Whether to encode the stored picture now: a key frame at once when one is due or asked for;
// otherwise at most one picture per 40 ms, and at least one per second while a picture exists.
EncodeDecision decide_encode(bool stored, bool fresh, bool keyframe_due, bool keyframe_requested,
                             std::chrono::nanoseconds since_encode);

// A sample's duration: the time since the last sent picture, at most one second.
std::chrono::nanoseconds picture_duration(std::chrono::nanoseconds since_encode);

// What the viewer is told when screen sharing fails with `error_text`.
std::string screen_failure_notice(const std::string& error_text);

}  // namespace tovanel::session
