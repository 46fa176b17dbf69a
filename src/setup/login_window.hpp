#pragma once
// The login-window helper: a second copy of the app, installed system-wide, that the service
// manager starts in the login window's session so that this computer can be reached before
// anyone signs in. Installing, removing and querying it, on the system's own tools through a
// platform::System; where the system has no login window, these say so plainly and change
// nothing. Installing and removing run as root (see admin_command.hpp).

#include "core/error.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovanel::setup {

inline constexpr std::string_view INSTALLED_APP_NAME = "Tovanel Remote Desktop.app";
inline constexpr std::string_view IDENTITY_FILE_NAME = "remote-desktop-host.json";
inline constexpr std::string_view LOGIN_WINDOW_LABEL = "com.tovanel.remote-desktop.loginwindow";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.tovanel.remotedesktop";

// The app's copy in the system install folder, and the executable inside it.
std::filesystem::path installed_app_path(const platform::System& system);
std::filesystem::path installed_binary_path(const platform::System& system);

// The helper's property list and where it goes: LaunchAgents in the system's login window
// agents folder; an error where the system has no login window.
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

}  // namespace tovanel::setup
