#pragma once
// The tasks one viewing session runs beside its own: the control loop on the "control"
// channel, the video task with its decode thread, and the sound task.

#include "core/queue.hpp"
#include "session/peer/peer.hpp"
#include "session/viewer/shared.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace tovanel::session {

// A key-frame request; it carries nothing.
struct KeyframeRequest {};

// What the control loop is started with, all moved in.
struct ControlLoopInput {
  ViewerContext context;
  std::string host_id;  // the digits of the ID the user gave
  std::string password;
  std::string binding;
  DataChannelPtr channel;
  core::Receiver<protocol::InputEvent> input_queue;
  core::Receiver<std::string> chat_queue;
  core::Receiver<std::string> clipboard_queue;
  core::Receiver<std::uint32_t> display_queue;
  core::Sender<std::string> clipboard_sender;
  core::Receiver<KeyframeRequest> keyframe_queue;
  core::Sender<EndResult> end_sender;
};

// Proves the password, then relays control messages both ways until the channel ends; its end
// result goes to `end_sender`.
boost::asio::awaitable<void> viewer_control_loop(ControlLoopInput input);

// The ends of the control loop that are not the host's own doing.
inline constexpr std::string_view remote_ended_text = "The remote computer ended the session";
inline constexpr std::string_view wrong_password_text = "Wrong password";
inline constexpr std::string_view old_host_text =
    "The other computer has an older Tovanel Remote Desktop. Ask them to update it (version 0.1.4 or newer), "
    "then "
    "try again.";
// The host's DTLS certificate was not the one its description named, or changed: someone between
// the two computers may be answering in the host's place.
inline constexpr std::string_view unverified_host_text =
    "The remote computer could not be verified. The connection may have been intercepted.";
inline constexpr std::string_view unexpected_result_text =
    "The other computer reported a successful sign-in that it had not checked.";
// A connection that never came up.
inline constexpr std::string_view no_route_text =
    "Could not establish a network route to the remote computer";
// The host sent more on a data channel than this side had read.
inline constexpr std::string_view overrun_text =
    "The other computer sent more data than this computer could take in, so the session was stopped.";
// The host accepted the password without proving that it knows it too.
inline constexpr std::string_view unproven_host_text =
    "The other computer could not prove that it knows the password.";
// The host sent a challenge this side does not answer: a second one, more offers than one per
// password kind, or one it cannot read.
inline constexpr std::string_view unchecked_challenge_text =
    "The other computer's sign-in could not be checked, so the session was ended.";
std::string lockout_text(std::uint32_t minutes);
// Larger clipboard messages are never sent.
inline constexpr std::size_t max_clipboard_message_bytes = 60000;

// Test hook: this many of the next video packets any viewing session receives are thrown away
// as if lost on the way, so that tests can watch the repair. Zero outside tests.
inline std::atomic<std::uint32_t> LOSE_VIDEO_PACKETS{0};

// The video track: RTP packets into access units for the "tovanel-decode" thread.
boost::asio::awaitable<void> viewer_media_task(ViewerContext context, RemoteTrackPtr track,
                                               core::Sender<KeyframeRequest> keyframes);
// Body of "tovanel-decode": decodes access units and publishes each picture in the frame slot.
void decode_thread(core::Receiver<std::vector<std::uint8_t>> access_units,
                   std::shared_ptr<ViewerShared> shared, Repaint repaint,
                   core::Sender<KeyframeRequest> keyframes);
// Makes the decoder that the next viewing session's decode thread takes, unless one is kept.
void prepare_spare_decoder();
// The sound track: Opus packets into the sound player.
boost::asio::awaitable<void> start_viewer_sound(ViewerContext context, RemoteTrackPtr track);

}  // namespace tovanel::session
