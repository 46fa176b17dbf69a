#pragma once
// The row across the top of the session view: whom this window is connected to, in what state,
// which of the other computer's screens it shows, and the session's buttons, laid out from the
// right edge. In full screen the same row sits in the floating session bar.

#include "media/sound_player.hpp"
#include "protocol/control.hpp"
#include "session/viewer/viewer.hpp"
#include "ui/hooks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

inline constexpr std::string_view FULLSCREEN_HINT = "Control-Command-F";

// What the row shows and what it reports back, for one frame.
struct SessionViewInputs {
  std::optional<std::string> remote_name;   // from the other side's hello
  std::string_view remote_id;               // digits only
  session::ViewerHandle* handle = nullptr;  // the display choice and files go through it
  bool panel_open = false;                  // the side panel with Files and Chat; Chat flips it
  std::uint64_t chat_seen = 0;              // received lines the user has seen
  std::uint64_t chat_received = 0;          // lines received so far
  session::SessionState state;
  std::optional<std::string> notice;  // the other computer's latest notice
  bool picture_shown = false;         // the first picture is up
  std::vector<protocol::DisplayInfo> displays;
  std::uint32_t current_display = 0;
  bool sound_present = false;
  media::SharedFlag mute;  // read by the sound playback
  bool fullscreen = false;
  std::string_view fullscreen_hint = FULLSCREEN_HINT;
  bool fullscreen_toggle = false;     // set by the full-screen button (or before, by the shortcut)
  bool disconnect_requested = false;  // set by Disconnect
};

// "Remote computer 123 456 789", or "Ann's computer · 123 456 789" once the name is known.
std::string session_title(const std::optional<std::string>& remote_name, std::string_view remote_id);

// "Chat (2)" while received lines are unseen, else "Chat".
std::string chat_label(std::uint64_t received, std::uint64_t seen);

// A screen button's hover text: "Studio display (main screen) · 1440 × 900".
std::string display_hover(const protocol::DisplayInfo& display);

// The whole row, as wide as the area. It is one line of the standard control height while its
// items fit in the width, and wraps onto more lines when they do not.
void session_view(SessionViewInputs& inputs, WindowHooks& hooks);
// The row in the floating bar of `bar_width`: the bar's margins come off its width.
void session_view_sized(float bar_width, SessionViewInputs& inputs, WindowHooks& hooks);
// The row's height when it is `width` wide, and in the floating bar of `bar_width`.
float session_view_height(const SessionViewInputs& inputs, float width);
float session_view_sized_height(const SessionViewInputs& inputs, float bar_width);

}  // namespace tovanel::ui
