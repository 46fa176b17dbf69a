/*
 * Applies what a viewing session's tasks learn to the state its caller reads, and settles how the
 * session's end is reported. The updaters prepare their values first, hold the lock just for the
 * assignments, and repaint after releasing it. Decoded pictures enter through `deliver_frame`,
 * which holds them back until `record` sets the connected state and moves the newest held one into
 * the frame slot. Text and lists from the host are cut to fixed limits before they are stored.
 */
#include "session/viewer/shared.hpp"

#include "core/utf8.hpp"
#include "protocol/ids.hpp"
#include "session/viewer/viewer.hpp"

namespace tovanel::session {

std::optional<std::string> SessionState::end_text() const {
  if (const auto* ended = std::get_if<Ended>(this)) return ended->text;
  return std::nullopt;
}

std::string describe(const SessionState& state) {
  struct Visitor {
    std::string operator()(const SessionState::Connecting&) const { return "Connecting"; }
    std::string operator()(const SessionState::Authenticating&) const { return "Authenticating"; }
    std::string operator()(const SessionState::Connected&) const { return "Connected"; }
    std::string operator()(const SessionState::Ended& e) const {
      std::string out = "Ended(\"";
      for (char c : e.text) {
        // Quotes and backslashes get a backslash in front, so a"b comes out as Ended("a\"b") and
        // the closing quote stays unambiguous.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\")";
    }
  };
  return std::visit(Visitor{}, static_cast<const SessionState::variant&>(state));
}

void ViewerContext::record(SessionState state) const {
  std::shared_ptr<const RemoteFrame> dropped;  // let go of outside the lock
  {
    auto lock = shared->lock();
    shared->state = std::move(state);
    // Tested on the state just stored. The move leaves `held_frame` empty, so recording the
    // connected state again neither replaces a newer picture nor counts one twice.
    if (shared->state.is_connected() && shared->held_frame) {
      dropped = std::exchange(shared->frame, std::move(shared->held_frame));
      ++shared->frame_seq;
    } else if (shared->state.end_text()) {
      dropped = std::move(shared->held_frame);
    }
  }
  dropped.reset();
  repaint_now();
}

std::string end_text(const EndResult& result) {
  return result ? *result : result.error().to_string();
}

// With a reply unanswered, `HostLeft` turns into `LeftDuringCheck`, while `PasswordRefused` passes
// unchanged. Once the control loop has cleared the flag, every result passes through as it came.
EndResult settle_end(EndResult result, bool reply_unanswered) {
  if (!reply_unanswered || result.reason == EndReason::PasswordRefused ||
      result.reason == EndReason::HostUnproven)
    return result;
  return EndResult(core::Error(std::string(left_during_check_text)), EndReason::LeftDuringCheck);
}

std::string keep_os_word(std::string_view os) {
  std::string out;
  for (char c : os) {
    // The limit counts kept characters, not those read: "Linux (x86_64)" gives "Linuxx8664", 10 of
    // the 16.
    if (out.size() == max_os_chars) break;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || digit) out.push_back(c);
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // `pos` is a byte offset that moves one whole character a step, so the cut never splits one:
  // "aéb" with a limit of 2 keeps 3 bytes.
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) core::utf8::next(text, pos);
  return std::string(text.substr(0, pos));
}

void take_hello(const ViewerContext& context, const protocol::ControlMsg::Hello& hello) {
  auto name = protocol::clean_name(hello.name);
  auto os = keep_os_word(hello.os);
  {
    auto lock = context.shared->lock();
    auto& s = *context.shared;
    s.peer = name.empty() ? std::nullopt : std::optional<std::string>(std::move(name));
    s.os = std::move(os);
    s.lasting = hello.lasting;
    s.pointer = hello.pointer;
    s.hello_seen = true;
  }
  context.repaint_now();
}

void take_displays(const ViewerContext& context, const protocol::ControlMsg::Displays& displays) {
  std::vector<protocol::DisplayInfo> kept(
      displays.displays.begin(), displays.displays.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 displays.displays.size(), max_displays)));
  {
    auto lock = context.shared->lock();
    context.shared->displays = std::move(kept);
    context.shared->current_display = displays.current;
  }
  context.repaint_now();
}

void take_notice(const ViewerContext& context, std::string_view text) {
  auto kept = first_chars(text, max_notice_chars);
  {
    auto lock = context.shared->lock();
    context.shared->notice = std::move(kept);
  }
  context.repaint_now();
}

void add_chat_line(const ViewerContext& context, std::string text, bool mine) {
  {
    auto lock = context.shared->lock();
    media::push_chat_history(context.shared->chat, mine, std::move(text));
    if (!mine) ++context.shared->chat_received;
  }
  context.repaint_now();
}

void publish_frame(ViewerShared& shared, const Repaint& repaint, RemoteFrame frame) {
  auto made = std::make_shared<const RemoteFrame>(std::move(frame));
  std::shared_ptr<const RemoteFrame> previous;
  {
    auto lock = shared.lock();
    // The previous picture is released outside the lock when this was its last reference.
    previous = std::exchange(shared.frame, std::move(made));
    ++shared.frame_seq;
  }
  previous.reset();
  if (repaint) repaint();
}

void deliver_frame(ViewerShared& shared, const Repaint& repaint, RemoteFrame frame) {
  {
    auto lock = shared.lock();
    if (!shared.state.is_connected()) {
      if (shared.state.end_text()) return;
      auto held = std::make_shared<const RemoteFrame>(std::move(frame));
      std::swap(shared.held_frame, held);
      // `held` now owns the earlier held picture and would be destroyed before `lock`, so
      // unlocking by hand frees that picture's pixels outside the lock. No repaint follows, as
      // nothing visible changed.
      lock.unlock();
      return;
    }
  }
  // The lock's scope must have ended by here: `publish_frame` takes the same non-recursive mutex.
  publish_frame(shared, repaint, std::move(frame));
}

}  // namespace tovanel::session
