#pragma once
// What the pages keep in the App from frame to frame: the recent computer being renamed, and the
// state of the unattended-access set-up (the administrator command under way, the card's message
// line, the automatic-login status last read).

#include "core/queue.hpp"
#include "setup/admin_command.hpp"
#include "setup/system_settings.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tovanel::ui {

// The recent computer whose name is being edited, and the text in its field.
struct RenameState {
  std::string id;
  std::string text;
  bool take_focus = true;  // the field takes the keyboard focus when it first shows
};

// The message line at the foot of the unattended-access card: green when `ok`, else red.
struct SetupMessage {
  std::string text;
  bool ok = false;
  bool operator==(const SetupMessage&) const = default;
};

// What an administrator command is for, which decides what its result tells the user.
enum class AdminTask {
  Install,    // the login-window helper is not installed yet
  Refresh,    // it is installed and gets this computer's identity file with the new password
  Uninstall,  // the lasting password was turned off: the helper must go with it
};

// An administrator command under way: its result arrives on `results`.
struct PendingAdmin {
  core::Receiver<setup::ServiceCommandResult> results;
  AdminTask task = AdminTask::Install;
  // For an uninstall: the password and the start at sign-in were turned off without an error, so
  // the removal's success may say "Turned off".
  bool announce = false;
};

// The automatic-login and FileVault status, and when it was read (the monotonic clock).
using AutoLoginCache = std::pair<setup::AutoLoginStatus, std::chrono::steady_clock::time_point>;

}  // namespace tovanel::ui
