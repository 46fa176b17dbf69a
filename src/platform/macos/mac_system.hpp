#pragma once
// The system's side of the set-up on macOS, driven through its own tools (open, defaults,
// fdesetup, ditto, chown, chmod, launchctl, osascript) found below a root folder: "/" on a Mac,
// a temporary folder with small scripts in the tools' places for tests.

#include "platform/system.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace tovanel::platform {

struct MacSystemConfig {
  // The tools and the system folders are found below it.
  std::filesystem::path root = "/";
  // The running program's executable.
  std::filesystem::path executable;
  // The framework calls that have no tool: the screen-recording request and its check, and the
  // accessibility check. Unset ones do nothing and answer false.
  std::function<void()> request_screen_capture;
  std::function<bool()> screen_capture_allowed;
  std::function<bool()> accessibility_allowed;
};

std::unique_ptr<System> make_mac_system(MacSystemConfig config);

}  // namespace tovanel::platform
