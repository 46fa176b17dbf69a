/*
 * Reads the automatic-login and FileVault state from the output of system tools, and opens the
 * matching settings panes. Tools are reached through `run_tool`, which looks the program up and
 * then runs it; either failure comes back as an error, which the status query turns into its
 * default values.
 */
#include "setup/system_settings.hpp"

#include "core/utf8.hpp"
#include "setup/login_window.hpp"

namespace tovanel::setup {

using platform::Tool;

core::Result<std::string> run_tool(const platform::System& system, Tool tool,
                                   const std::vector<std::string>& args) {
  auto program = system.tool(tool);
  if (!program) return std::move(program).error();
  return platform::run_command(*program, args);
}

AutoLoginStatus auto_login_status(platform::System& system) {
  AutoLoginStatus status;
  if (system.has(platform::Facility::auto_login)) {
    auto user = run_tool(system, Tool::defaults,
                         {"read", "/Library/Preferences/com.apple.loginwindow", "autoLoginUser"});
    if (user) {
      // The tool's output ends in a line feed: "anna\n" is stored as "anna", and output of blanks
      // alone leaves the user unset.
      const std::string_view name = core::utf8::trim_white_space(*user);
      if (!name.empty()) status.auto_login_user = std::string(name);
    }
  }
  if (system.has(platform::Facility::filevault)) {
    auto filevault = run_tool(system, Tool::fdesetup, {"status"});
    // A failed run and output without this exact phrase both count as off.
    status.filevault_on = filevault && filevault->find("FileVault is On") != std::string::npos;
  }
  return status;
}

void open_screen_recording_pane(platform::System& system) {
  system.request_screen_capture();
  system.open_pane(platform::Pane::screen_recording);
}

void open_accessibility_pane(platform::System& system) {
  system.open_pane(platform::Pane::accessibility);
}

void open_filevault_pane(platform::System& system) {
  system.open_pane(platform::Pane::filevault);
}

void open_users_groups_pane(platform::System& system) {
  system.open_pane(platform::Pane::users_groups);
}

void open_accessibility_and_reveal_app(platform::System& system) {
  open_accessibility_pane(system);
  (void)system.reveal(installed_app_path(system));
}

}  // namespace tovanel::setup
