#pragma once
// "Allow remote control": this computer's ID and one-time password with their Copy buttons (or
// the link's state until the server has registered it), how this computer can be reached, and
// the hosting side's warning.

#include "session/host/host.hpp"
#include "ui/app.hpp"

#include <chrono>
#include <optional>
#include <string>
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
  bool login_window = true;       // the system has a login window for the helper to serve
  bool helper_outdated = false;   // the helper kept an older password
  bool online = false;            // registered at the server under the kept ID
  bool password_shown = false;    // registered: Home shows the ID and the one-time password
  // The ID a lasting password was set for, when the kept ID has changed since.
  std::optional<std::string> lost_id;
};

// The facts as they are now, read from the App's system, identity file and hosting.
AccessFacts access_facts(App& app);

// How far the set-up for unattended access has come. The helper counts only where the system has
// a login window for it; automatic login never counts.
enum class SetupState { NoPassword, Ready, NotFinished };
SetupState setup_state(const AccessFacts& facts);

// How Home says this computer can be reached: "Ready" counts only while it is online.
struct AccessState {
  std::string_view text;
  ImU32 colour;
};
AccessState access_state(const AccessFacts& facts);

// What the window says when the kept ID has changed under a lasting password, with the ID it
// has now (none until the server gives one).
std::string id_changed_notice(const std::string& lost_id, const std::optional<std::string>& id);

// What the window says while this computer is not connected to the server `server`: why (the
// reason hosting gave), and what comes next or what the user can do about it.
struct OfflineWords {
  std::string reason;
  std::string next;
};
OfflineWords offline_words(std::string_view server, const session::ServerLinkState::Offline& offline);

// What comes next while hosting has stopped because another copy took this computer's ID.
inline constexpr std::string_view STAYS_OFFLINE =
    "This computer stays offline, so that the two do not take the ID from each other. To take it back "
    "here, quit Tovanel Remote Desktop and start it again.";

// "Offline", then the reason and the next step under it, as Home shows them; Settings shows the
// same where it waits for the server.
void offline_lines(const OfflineWords& words);

// Whether the Copy button of `key` shows "Copied" at `now`.
bool shows_copied(const std::optional<CopyFeedback>& feedback, std::string_view key, Clock::time_point now);

void this_computer_section(App& app, const session::HostStatusSnapshot& snapshot);

}  // namespace tovanel::ui
