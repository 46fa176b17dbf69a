#pragma once
// What the set-up reads from and opens in the system's settings: the automatic-login and
// FileVault status, read through the system's own tools, and the settings panes where the user
// grants a permission. Everything goes through a platform::System.
//
// The window calls these on its main thread.

#include "core/error.hpp"
#include "platform/system.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovanel::setup {

// Runs one of the system's tools through platform::run_command.
core::Result<std::string> run_tool(const platform::System& system, platform::Tool tool,
                                   const std::vector<std::string>& args);

struct AutoLoginStatus {
  // The account the system logs in by itself after a restart; none when automatic login is off
  // or cannot be read.
  std::optional<std::string> auto_login_user;
  bool filevault_on = false;
  bool operator==(const AutoLoginStatus&) const = default;
};

// Never fails: what cannot be read counts as no automatic login and FileVault off. Runs two
// tools as the current user and waits for them.
AutoLoginStatus auto_login_status(platform::System& system);

// The settings panes. They report nothing; the Screen Recording one asks the system for the
// permission first, even when it is granted already.
void open_screen_recording_pane(platform::System& system);
void open_accessibility_pane(platform::System& system);
void open_filevault_pane(platform::System& system);
void open_users_groups_pane(platform::System& system);
// The Accessibility pane, then the login-window helper's installed copy selected in the file
// manager, so that the user can add it to the list.
void open_accessibility_and_reveal_app(platform::System& system);

}  // namespace tovanel::setup
