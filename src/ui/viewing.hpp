#pragma once
// Starting a viewing session, and reconnecting by itself when the other computer switches
// between its login screen and the signed-in user: a session that had been connected and ends
// with the host's end-of-session text is tried again 2 s after each end, for 45 s, and given up
// at once when the password is refused or the other computer left while checking it.

#include "ui/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovanel::ui {

inline constexpr std::chrono::seconds RECONNECT_PERIOD{45};
inline constexpr std::chrono::seconds RECONNECT_PAUSE{2};
// The overlay's own repaint while it is shown.
inline constexpr std::chrono::milliseconds OVERLAY_REPAINT{250};

inline constexpr std::string_view ENTER_ID_MESSAGE = "Enter the 9-digit ID shown on the other computer.";
inline constexpr std::string_view OWN_ID_MESSAGE =
    "That is this computer's own ID. Enter the ID shown on the other computer.";
inline constexpr std::string_view ENTER_PASSWORD_MESSAGE = "Enter the password shown on the other computer.";
inline constexpr std::string_view RECONNECTING_MESSAGE =
    "The connection to the other computer was lost. Reconnecting\u2026";
inline constexpr std::string_view RECONNECT_FAILED_MESSAGE = "Could not reconnect. Try connecting again.";

// The Connect button: checks the form and starts the session, or leaves a message.
void check_connect_input(App& app);

// Starts a viewing session with the App's server and makes it the App's session (ending any
// earlier one). `deadline` is set for an automatic attempt only.
void start_viewer(App& app, const std::string& id, const std::string& password,
                  std::optional<Clock::time_point> deadline);

// What the window does when its session ended at `now`: a message, a plan to try again, or the
// message that reconnecting failed. It goes by the end's reason, never by its text. The caller
// drops the session afterwards.
void apply_end_rules(App& app, const ViewerSession& ended, const session::SessionState::Ended& end,
                     Clock::time_point now);

// While no session runs and a plan exists: starts the next attempt when its time has come, else
// asks for a frame at that time.
void run_reconnect_timer(App& app, Clock::time_point now);

// The reconnect overlay's contents; true when Cancel was clicked.
bool login_switch_overlay(std::string_view id);

}  // namespace tovanel::ui
