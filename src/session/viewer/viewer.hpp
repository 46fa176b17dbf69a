#pragma once
// The viewing side's face towards the shell and the window: `spawn_viewer_session` starts one
// viewing session on the runtime and hands back a `ViewerHandle`. The caller reads the shared
// state (`ViewerShared`, frame slot included) under its lock and sends commands over five
// unbounded queues; dropping the handle ends the session with the text "Disconnected".
//
// Log target: tovanel::viewer.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "media/transfer.hpp"
#include "protocol/input_event.hpp"
#include "session/viewer/shared.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::session {

// The end text of a session that the person at the host ended. It is worded apart from "The
// remote computer ended the session", which the window answers by connecting again.
inline constexpr std::string_view ended_by_host_user_text =
    "The person at the other computer ended this session.";
// The connection was up and then nothing more came from the host: it stopped, crashed or lost its
// network. The window connects again, as after a host that left.
inline constexpr std::string_view connection_lost_text = "The connection to the other computer was lost.";
// The session ended after this side answered the host's challenge and before the host proved
// the password. The window does not connect again by itself: each attempt would let a host that
// does not know the password test one more guess.
inline constexpr std::string_view left_during_check_text =
    "The other computer left while the password was being checked. Connect again to try once more.";

class ViewerHandle {
 public:
  std::shared_ptr<ViewerShared> shared;
  core::Sender<protocol::InputEvent> input_queue;
  core::Sender<std::string> chat_queue;
  core::Sender<std::string> clipboard_queue;
  core::Sender<std::filesystem::path> file_queue;
  core::Sender<std::uint32_t> display_queue;
  std::shared_ptr<media::TransferProgress> transfers_list;
  // Dropping it (with the handle) tells the session to end.
  core::Sender<char> close;

  ViewerHandle() = default;
  ViewerHandle(ViewerHandle&&) noexcept = default;
  ViewerHandle& operator=(ViewerHandle&&) noexcept = default;

  // Each of these drops its item without a word once the session has gone.
  void send_input(protocol::InputEvent event);
  void select_display(std::uint32_t index);
  // Sends the text cleaned by the chat rule; nothing when it cleans to nothing.
  void send_chat(std::string_view text);
  void send_file(std::filesystem::path path);
  void send_clipboard(std::string text);

  // A copy of the session state.
  SessionState take_update() const;
  // A copy of this session's transfer list, in order.
  std::vector<media::TransferEntry> transfers() const;
};

// Starts a viewing session; never fails and never waits. `id` and `password` are used as given.
ViewerHandle spawn_viewer_session(core::Runtime& runtime, std::string server, std::string id,
                                  std::string password, ViewerOptions options, Repaint repaint);

// A viewing session that is not started: it has ended at once with `end_text`, and nothing tries
// to reach a server. For when no server is set (`server_set`).
ViewerHandle ended_viewer_session(std::string end_text);

}  // namespace tovanel::session
