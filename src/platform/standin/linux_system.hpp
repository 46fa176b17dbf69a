#pragma once
// The system's side of the set-up on Linux. What Linux has alike is done for real: start at
// sign-in is a desktop entry in the user's XDG autostart folder, the administrator step runs
// through the system's pkexec and revealing a file goes through xdg-open, where those are
// installed. What it has nothing alike for (the login-window session, FileVault, automatic
// login, the macOS tools and settings panes) is reported plainly as missing.

#include "platform/system.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tovanel::platform {

struct LinuxSystemConfig {
  // The running program's executable; empty: the one the kernel names for this process.
  std::filesystem::path executable;
  std::filesystem::path install_folder = "/var/lib/tovanel-remote-desktop";
  // Where xdg-open is looked for: folders separated by ":", as in PATH. Only absolute folders
  // count.
  std::string search_path;
  // The administrator prompt, in the system's own place: what runs as root is never chosen by a
  // PATH that the user's session set up.
  std::filesystem::path pkexec = "/usr/bin/pkexec";
};

// The settings of this process: its PATH.
LinuxSystemConfig linux_system_config();

std::unique_ptr<System> make_linux_system(LinuxSystemConfig config);

}  // namespace tovanel::platform
