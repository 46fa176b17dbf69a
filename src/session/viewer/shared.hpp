#pragma once
// The state of one viewing session that its caller (the window or the window-less viewer) and
// its tasks share: `ViewerShared` under one lock, with the frame slot (`frame`, `frame_seq`)
// among its fields, and `ViewerContext`, the session-wide values every task of the session gets
// a copy of. Each session has its own of both, so a session that is tearing down never touches
// the state of the next one.

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "media/chat.hpp"
#include "media/sound_player.hpp"
#include "media/transfer.hpp"
#include "protocol/control.hpp"
#include "session/shared_text.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::session {

using media::ChatLine;

// Why a viewing session ended, for what its caller decides (the window's automatic reconnect);
// the end text says it to people and is never compared.
enum class EndReason {
  Other,            // the network, the server, this side's own end, and everything not below
  HostLeft,         // the host closed the session without a word, as when it restarts
  EndedByHostUser,  // the person at the host ended it; only a host that proved the password says so
  PasswordRefused,  // the host refused the password, or refuses attempts for a while
  HostUnproven,     // the host could not prove that it knows the password, or asked in a way that
                    // cannot be checked
  ConnectionLost,   // the connection, once up, went silent: the host or the network between is gone
  LeftDuringCheck,  // this side answered the host's challenge and the session ended, whichever way,
                    // before the host proved the password: the host may have tested a guess and
                    // kept what it learnt to itself
};

namespace session_state {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Authenticating {
  bool operator==(const Authenticating&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Ended {
  std::string text;
  EndReason reason = EndReason::Other;
  bool operator==(const Ended&) const = default;
};
}  // namespace session_state

// Where a viewing session stands; it only moves forward, and `Ended` is its last state.
struct SessionState : std::variant<session_state::Connecting, session_state::Authenticating,
                                   session_state::Connected, session_state::Ended> {
  using variant::variant;
  using Connecting = session_state::Connecting;
  using Authenticating = session_state::Authenticating;
  using Connected = session_state::Connected;
  using Ended = session_state::Ended;

  bool is_connected() const { return std::holds_alternative<Connected>(*this); }
  // The end text, or none while the session runs.
  std::optional<std::string> end_text() const;

  friend bool operator==(const SessionState& a, const SessionState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The debug form: the variant's name, and for `Ended` the quoted text in parentheses.
std::string describe(const SessionState& state);

// One decoded picture: RGBA, 4 bytes a pixel, rows top to bottom without padding. Never
// changed once made; readers keep it by reference as long as they draw it.
struct RemoteFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the caller hands a viewing session besides the address, ID and password.
struct ViewerOptions {
  // Where files sent by the host are saved.
  std::filesystem::path save_dir;
  // This side's display name, read when the session sends its hello.
  std::shared_ptr<SharedText> name = std::make_shared<SharedText>();
  // The session keeps the local clipboard out of step with the host's.
  bool no_clipboard = false;
  // The local addresses the peer connection gathers on; empty: the peer module's default.
  std::vector<std::string> local_addresses;
};

// A viewing session's state. Every field is guarded by `mutex`; hold it only to copy or change
// fields, never across a wait, and call the repaint callback after releasing it.
struct ViewerShared {
  mutable std::mutex mutex;

  std::vector<ChatLine> chat;
  // Lines from the other side ever added to `chat`: the history keeps only the newest 500, so
  // its length alone cannot tell a reader that more have arrived.
  std::uint64_t chat_received = 0;
  std::vector<protocol::DisplayInfo> displays;  // at most the first 16 the host sent
  std::string os;                               // the host's system word: ASCII letters and digits
  std::optional<std::string> notice;            // the host's last notice; the caller may take it
  std::optional<std::string> peer;              // the host's cleaned name
  SessionState state = SessionState::Connecting{};
  media::SharedFlag mute = std::make_shared<std::atomic<bool>>(false);
  // The frame slot: the newest picture, and how many pictures were published so far.
  std::shared_ptr<const RemoteFrame> frame;
  std::uint64_t frame_seq = 0;
  // The newest picture decoded before the host proved the password: it goes into the frame slot
  // when the session becomes connected, and is dropped when the session ends first.
  std::shared_ptr<const RemoteFrame> held_frame;
  std::uint64_t sound_frames = 0;  // sound packets decoded; 0: no sound has arrived
  // The other computer's sound is being played here: sound arrives and this computer has an
  // output that plays it.
  bool sound_playing = false;
  std::uint32_t current_display = 0;
  bool lasting = false;
  bool hello_seen = false;
  bool pointer = false;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex); }
};

using Repaint = media::Repaint;

// The session-wide values that the session's tasks share; copies share the same objects.
struct ViewerContext {
  ViewerOptions options;
  std::shared_ptr<ViewerShared> shared;
  Repaint repaint;
  std::shared_ptr<media::TransferProgress> transfers;
  media::TransfersEnabled transfers_enabled;
  core::Runtime* runtime = nullptr;
  // Set by the control loop as its reply to the host's challenge goes out, cleared once the host
  // has proved the password: while it is set, the host holds a guess it has not answered.
  std::shared_ptr<std::atomic<bool>> reply_unanswered = std::make_shared<std::atomic<bool>>(false);

  // Replaces the session state (the only way it changes), then repaints. Becoming connected
  // shows the picture held until then.
  void record(SessionState state) const;
  void repaint_now() const {
    if (repaint) repaint();
  }
};

// How a session ended: a text shown as it is, or an error shown as its chain, and why.
struct EndResult : core::Result<std::string> {
  using Result::Result;
  EndResult(core::Result<std::string> result, EndReason why) : Result(std::move(result)), reason(why) {}
  EndReason reason = EndReason::Other;
};
std::string end_text(const EndResult& result);

// The end of a session as its caller learns it. Whichever way a session ended while this side's
// reply to the host's challenge was unanswered, it ended `LeftDuringCheck` with that text: the
// host had its guess, and trying again would hand it another. An end that the host's own answer
// explains (a refused password, a host that could not prove it) keeps its reason and text.
EndResult settle_end(EndResult result, bool reply_unanswered);

// Shared-state updates from the host's control messages; each takes the lock and repaints.
inline constexpr std::size_t max_displays = 16;
inline constexpr std::size_t max_notice_chars = 600;
inline constexpr std::size_t max_os_chars = 16;
void take_hello(const ViewerContext& context, const protocol::ControlMsg::Hello& hello);
void take_displays(const ViewerContext& context, const protocol::ControlMsg::Displays& displays);
void take_notice(const ViewerContext& context, std::string_view text);
void add_chat_line(const ViewerContext& context, std::string text, bool mine);

// The host's system word as kept: only its ASCII letters and digits, at most 16.
std::string keep_os_word(std::string_view os);
// The first `max_chars` Unicode scalar values of a text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// Puts a new picture in the frame slot and counts it; repaints after unlocking.
void publish_frame(ViewerShared& shared, const Repaint& repaint, RemoteFrame frame);
// A decoded picture: published once the session is connected (the host has proved the
// password); before that it is held, replacing an earlier held one, and after the end dropped.
void deliver_frame(ViewerShared& shared, const Repaint& repaint, RemoteFrame frame);

}  // namespace tovanel::session
