/*
 * Runs one viewing session as a polling loop and reports its progress as printed records. Each
 * pass copies the shared state under its lock, prints what is new, sends what was asked for once
 * the session is connected, and then tests for the session's end, for success and for the
 * time-out, in that order. The lock is released before anything is printed or sent, so slow output
 * does not hold up the session's own use of that state.
 */
#include "shell/view_role.hpp"

#include "core/switches.hpp"
#include "media/image_file.hpp"
#include "protocol/line_protocol.hpp"
#include "session/signal.hpp"
#include "session/viewer/viewer.hpp"
#include "shell/test_input.hpp"
#include "shell/view_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tovanel::shell {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto PASS_INTERVAL = 20ms;
// Lets the session tell the host goodbye before the process ends.
constexpr auto END_GRACE = 300ms;

}  // namespace

core::Status run_view_role(RoleContext& context) {
  const auto& args = std::get<command::View>(*context.cli.command);

  const std::string server = role_server(context.cli);
  if (!session::server_set(server)) return core::Error(no_server_message());

  core::NO_SOUND_PLAYBACK = true;
  session::ViewerOptions options;
  options.save_dir = context.save_dir;
  options.name = std::make_shared<session::SharedText>(context.display_name);
  options.no_clipboard = context.clipboard_off;
  // Held in an optional so that the success path can drop the session before its final pause. On
  // an early return it goes with the function's scope.
  std::optional<session::ViewerHandle> handle = session::spawn_viewer_session(
      *context.runtime, server, args.id, args.password, std::move(options), new_noop_repaint());
  const auto start = Clock::now();
  const std::shared_ptr<session::ViewerShared> shared = handle->shared;

  protocol::PrintedTransfers<media::TransferState> printed_transfers;
  std::size_t chat_printed = 0;
  // True from the start when there is no chat to send, so that success does not wait for an
  // answer.
  bool reply_seen = !args.send_chat;
  bool chat_sent = false, sends_done = false, peer_printed = false, test_input_done = false;
  std::optional<Clock::duration> first_frame_after;
  // The first picture's time, taken in the pass that sees it, or while the test input runs.
  const auto note_first_frame = [&](std::uint64_t frames) {
    if (frames > 0 && !first_frame_after) first_frame_after = Clock::now() - start;
  };
  // The test input holds up the main loop for its whole script, so this runs between its pauses.
  // Without it a picture arriving meanwhile would be timed only after the script.
  const auto watch_first_frame = [&] {
    if (first_frame_after) return;
    std::uint64_t frames = 0;
    {
      auto lock = shared->lock();
      frames = shared->frame_seq;
    }
    note_first_frame(frames);
  };

  for (;;) {
    const auto rows = handle->transfers();
    if (auto s = protocol::print_transfer_changes(printed_transfers, rows); !s) return s;
    const bool transfers_ok = transfers_allow_success(rows, args.send_file.has_value(), args.expect_files);

    session::SessionState state;
    std::uint64_t frames = 0;
    std::shared_ptr<const session::RemoteFrame> frame;
    std::vector<media::ChatLine> new_chat;
    {
      auto lock = shared->lock();
      state = shared->state;
      frames = shared->frame_seq;
      // Copies the pointer and not the pixels. It keeps this picture alive for the record and the
      // saving below, after the lock is gone.
      frame = shared->frame;
      // The history keeps its newest lines only; once full it no longer grows.
      if (shared->chat.size() > chat_printed)
        new_chat.assign(shared->chat.begin() + static_cast<std::ptrdiff_t>(chat_printed), shared->chat.end());
    }
    for (const auto& line : new_chat) {
      if (auto s = protocol::print_record(protocol::chat_record(line.mine, line.text)); !s) return s;
      // Only a line from the other side counts as the reply; the viewer's own line also appears in
      // the history.
      if (!line.mine) reply_seen = true;
    }
    chat_printed += new_chat.size();

    std::optional<std::string> peer;
    if (!peer_printed) {
      auto lock = shared->lock();
      peer = shared->peer;
    }
    if (peer) {
      if (auto s = protocol::print_record(protocol::peer_record(*peer)); !s) return s;
      peer_printed = true;
    }

    std::optional<std::string> notice;
    {
      auto lock = shared->lock();
      // Taking the notice out also clears it, so the next pass does not print it again.
      notice = std::exchange(shared->notice, std::nullopt);
    }
    if (notice)
      if (auto s = protocol::print_record(protocol::notice_record(*notice)); !s) return s;

    const bool connected = state.is_connected();
    if (connected && args.send_chat && !chat_sent) {
      handle->send_chat(*args.send_chat);
      chat_sent = true;
    }
    if (connected && !sends_done) {
      if (args.send_file) handle->send_file(*args.send_file);
      if (args.send_clipboard) handle->send_clipboard(*args.send_clipboard);
      // Set even when there was nothing to send, because success on a connected session waits for
      // it.
      sends_done = true;
    }
    // Tested after the printing, so that what came in before the end is still reported, and before
    // success, so that an ended session is an error even with enough frames.
    if (auto end = state.end_text())
      return core::Error(fmt::format("session ended after {} frames: {}", frames, *end));
    note_first_frame(frames);
    if (connected && args.send_test_input && !test_input_done) {
      run_test_input(
          test_input_script(test_input_variables_from_environment()),
          [&](protocol::InputEvent event) { handle->send_input(std::move(event)); }, PASS_INTERVAL,
          watch_first_frame);
      test_input_done = true;
    }

    // One frame is needed even when `args.frames` is 0, since the record names a picture's size.
    // `transfers_ok` dates from before this pass's sends, but a file to send must first show up as
    // an outgoing row, so success then waits for a later pass.
    if (frames >= std::max<std::uint64_t>(args.frames, 1) && frame && reply_seen && transfers_ok &&
        (sends_done || !connected)) {
      const auto total = Clock::now() - start;
      if (auto s = protocol::print_record(
              protocol::ok_record(frames, frame->width, frame->height,
                                  first_frame_after.value_or(Clock::duration::zero()), total));
          !s)
        return s;
      if (args.save) {
        if (auto s = media::save_image(*args.save, frame->width, frame->height, frame->rgba); !s) return s;
        if (auto s = protocol::print_record(protocol::saved_record(*args.save)); !s) return s;
      }
      frame.reset();
      // The handle goes before the sleep; otherwise the grace time would pass with the session
      // still open.
      handle.reset();
      std::this_thread::sleep_for(END_GRACE);
      return {};
    }
    // Tested after success, so a pass that meets every condition succeeds even when it comes late.
    if (past_timeout(Clock::now() - start, args.timeout))
      return core::Error(
          fmt::format("timed out after {} frames (status {})", frames, session::describe(state)));
    std::this_thread::sleep_for(PASS_INTERVAL);
  }
}

}  // namespace tovanel::shell
