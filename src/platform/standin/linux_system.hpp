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
  // The running program's executable; empty: the one that `self_link` names.
  std::filesystem::path executable;
  std::filesystem::path install_folder = "/var/lib/tovanel-remote-desktop";
  // Where xdg-open is looked for: folders separated by ":", as in PATH. Only absolute folders
  // count.
  std::string search_path;
  // The administrator prompt, in the system's own place: what runs as root is never chosen by a
  // PATH that the user's session set up.
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // The kernel's link to the running program's file.
  std::filesystem::path self_link = "/proc/self/exe";
};

// The settings of this process: its PATH.
LinuxSystemConfig linux_system_config();

// The running program's file from the kernel's link to it. Once that file has been removed or
// replaced while the program runs (an upgrade), the link reads its old path and " (deleted)":
// the program is then the file installed at that path, and where there is none, an error says so.
core::Result<std::filesystem::path> program_path_from_link(const std::filesystem::path& link);

std::unique_ptr<System> make_linux_system(LinuxSystemConfig config);

}  // namespace tovanel::platform
