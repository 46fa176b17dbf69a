#pragma once
// The macOS set-up of unattended access, on the system's own tools: the settings panes, the
// automatic-login and FileVault status, and the login-window helper (a second copy of the app,
// installed system-wide, that launchd starts in the login window's session): installing,
// removing and querying it, and running those as root behind the administrator prompt for the
// window. Everything goes through a platform::System; where the system has no login window, the
// helper's operations say so plainly and change nothing.
//
// The window calls these from its own threads: the pane openers, `auto_login_status` and
// `login_window_helper_status` on its main thread, `run_with_admin_rights` on a thread of its own.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::shell {

inline constexpr std::string_view INSTALLED_APP_NAME = "Tovanel Remote Desktop.app";
inline constexpr std::string_view IDENTITY_FILE_NAME = "remote-desktop-host.json";
inline constexpr std::string_view LOGIN_WINDOW_LABEL = "com.tovanel.remote-desktop.loginwindow";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.tovanel.remotedesktop";
inline constexpr std::string_view ADMIN_PROMPT =
    "Tovanel Remote Desktop wants to change its access at the login window.";
inline constexpr std::string_view UNINSTALL_ARGUMENTS = "service uninstall";

// The app's copy in the system install folder, and the executable inside it.
std::filesystem::path installed_app_path(const platform::System& system);
std::filesystem::path installed_binary_path(const platform::System& system);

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
// The Accessibility pane, then the installed copy selected in the file manager, so that the user
// can add it to the list.
void open_accessibility_and_reveal_app(platform::System& system);

// The nearest app bundle holding `path`: the path itself or the first of its parent folders whose
// name has the extension "app" (".app" alone has none).
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& path);

// `text` for XML: "&", "<" and ">" escaped, in that order; quotes stay as they are.
std::string xml_escape(std::string_view text);
// A launchd property list: its declaration lines, then each entry line indented by two blanks
// inside the dictionary, every line ending in a line feed.
std::string property_list(const std::vector<std::string>& entries);

// The login-window helper's property list and where it goes: LaunchAgents in the system's login
// window agents folder; an error where the system has no login window.
std::string login_window_plist(const platform::System& system);
core::Result<std::filesystem::path> login_window_plist_path(const platform::System& system);

// Copies the app holding the running executable and the identity file at `identity_file` into
// the system install folder and writes the helper's property list, after removing any earlier
// install. Must run as root. The first failing step's error ends it; nothing is undone.
core::Status install_login_window_helper(platform::System& system,
                                         const std::filesystem::path& identity_file);
// Unloads the helper and removes what installing made. Never fails.
void uninstall_login_window_helper(platform::System& system);
// Installed exactly while its property list exists.
bool login_window_helper_status(const platform::System& system);

namespace service_result {
// The root command ended with status 0; `install` repeats the job's flag.
struct Succeeded {
  bool install = false;
  bool operator==(const Succeeded&) const = default;
};
// "Cancelled.", the root command's error output, or why it could not be started.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace service_result

// What an administrator command tells the window.
struct ServiceCommandResult : std::variant<service_result::Succeeded, service_result::Failed> {
  using variant::variant;
  using Succeeded = service_result::Succeeded;
  using Failed = service_result::Failed;
  friend bool operator==(const ServiceCommandResult& a, const ServiceCommandResult& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// One word for the shell: in single quotes, each single quote inside written as '\''.
std::string quote_for_shell(std::string_view text);
// "service install --identity " and the identity path quoted for the shell.
std::string install_arguments(const std::filesystem::path& identity_file);

struct AdminJob {
  core::Sender<ServiceCommandResult> results;
  // `install_arguments(...)` or UNINSTALL_ARGUMENTS: shell words after the program's own path.
  std::string arguments;
  bool install = false;
  std::function<void()> repaint;
};

// Runs this program with the job's arguments as root behind the administrator prompt and
// blocks until the prompt and the command have ended; then sends exactly one result (dropped when
// the window no longer listens) and calls the repaint callback. The body of a thread of its own.
void run_with_admin_rights(platform::System& system, AdminJob job);

}  // namespace tovanel::shell
