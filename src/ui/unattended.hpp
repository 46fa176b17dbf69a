#pragma once
// "Access this computer any time", the first card of the Settings page: a check-list of what
// unattended access needs (a lasting password, opening at sign-in, the permissions, automatic
// login, the login-window helper), each row with the button that fixes it, a pill that sums it
// up and a message line at the foot.
//
// The helper is installed, refreshed and removed by this same program run as root behind the
// administrator prompt, on a thread of its own; the window takes the result on a later frame and
// then restarts hosting. One such command runs at a time. Where the system has no login window,
// automatic login or FileVault, the card says so instead of offering them.

#include "ui/app.hpp"

#include <string>
#include <string_view>

namespace tovanel::ui {

inline constexpr std::string_view TURNED_OFF_MESSAGE =
    "Turned off. Only the one-time password on the home screen works now.";
inline constexpr std::string_view SET_UP_CANCELLED_MESSAGE =
    "Not finished: the administrator approval was cancelled. Use Set up to try again.";
// What a failed refresh or removal of the helper tells, before its reason.
inline constexpr std::string_view HELPER_OUTDATED = "The login-window helper still has the old password";
inline constexpr std::string_view HELPER_NOT_REMOVED =
    "The login-window helper still accepts the old password at the login screen";

// `text` ending as a sentence does: a full stop is added unless it ends in one, "!" or "?".
std::string sentence(std::string text);

// Whether an administrator command is under way.
bool admin_pending(const App& app);

// Starts an administrator command for `task` on a thread of its own. Does nothing while another
// one is pending, where the system has no login window, and, for an install or a refresh, when
// this computer's identity file has no known place. `announce`: see PendingAdmin.
void run_service_command(App& app, AdminTask task, bool announce = false);

// Once the pending command's result has arrived: takes it, reads again whether the helper is
// installed, sets the message line, and restarts hosting with a new one-time password.
void take_admin_result(App& app);

// "Turn off": clears the lasting password and turns off opening at sign-in, then removes an
// installed helper; "Turned off" shows once nothing accepts the old password any more.
void turn_off_lasting_password(App& app);

// The card's contents.
void unattended_section(App& app);

}  // namespace tovanel::ui
