#pragma once
// "Allow remote control": this computer's ID and one-time password with their Copy buttons (or
// the link's state until the server has registered it), how this computer can be reached, and
// the hosting side's warning.

#include "session/host/host.hpp"
#include "ui/app.hpp"

#include <chrono>
#include <string_view>

namespace tovanel::ui {

// How long a Copy button says "Copied".
inline constexpr std::chrono::milliseconds COPIED_FOR{1500};

// What decides how this computer can be reached.
struct AccessFacts {
  bool lasting_password = false;  // a lasting password is stored
  bool helper_installed = false;  // the login-window helper is installed
  bool screen_recording = false;  // the system lets this program record the screen
  bool accessibility = false;     // the system lets this program control the pointer and keys
  bool open_at_sign_in = false;   // the program opens when the user signs in
};

struct AccessState {
  std::string_view text;
  ImU32 colour;
};
AccessState access_state(const AccessFacts& facts);

// Whether the Copy button of `key` shows "Copied" at `now`.
bool shows_copied(const std::optional<CopyFeedback>& feedback, std::string_view key, Clock::time_point now);

void this_computer_section(App& app, const session::HostStatusSnapshot& snapshot);

}  // namespace tovanel::ui
