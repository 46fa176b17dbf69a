#pragma once
// Start at sign-in: an entry in the user's own folder that opens the app, in the background,
// each time the user signs in, so that the computer is reachable again after every sign-in. On
// macOS it is a launchd property list in ~/Library/LaunchAgents that opens the app through
// /usr/bin/open; on Linux a desktop entry in the XDG autostart folder. The entry takes effect at
// the next sign-in; nothing here talks to the service manager.
//
// These run on the caller's thread (the window's main thread or the role's) and take no lock.

#include "core/error.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovanel::setup {

// The entry's place; none without a home folder.
std::optional<std::filesystem::path> launch_agent_path(const platform::System& system);
// Whether the entry is there and not switched off: a launchd property list counts while
// anything exists at its place; a desktop entry while it can be read and holds neither
// Hidden=true nor X-GNOME-Autostart-enabled=false. False without a home folder.
bool open_at_sign_in_enabled(const platform::System& system);
// Writes the entry for the app's current place, replacing whatever stood there, or deletes it
// (an entry that is not there counts as deleted). The error is a text for the user: "Cannot
// find the app's own location." and why, "No home folder.", why the app's place cannot go into
// a desktop entry, or "could not write {entry}" or "could not remove {entry}" with what failed
// as the cause (`core::replace_file` names a folder on the way that is the trouble).
core::Status set_open_at_sign_in(platform::System& system, bool on);
// Writes an existing entry again when it is of an older form (a property list without
// AssociatedBundleIdentifiers); never creates one. Reports nothing.
void refresh_launch_agent(platform::System& system);

// The property list that opens `app_location` (a bundle, or the executable outside any bundle)
// with --background.
std::string launch_agent_plist(std::string_view app_location);
// Fails, saying why, for a program path that the desktop's autostart readers would not run:
// one that is not UTF-8 or holds a control character, "%", a quote, "$", "`", "\" or "=".
core::Status check_exec_path(std::string_view executable);
// The desktop entry that runs `executable`, a path that `check_exec_path` takes, with
// --background.
std::string autostart_desktop_entry(std::string_view executable);

}  // namespace tovanel::setup
