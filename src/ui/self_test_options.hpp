#pragma once
// The window's self-test settings (`tovanel ui-test`), and its request for the window's picture.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovanel::ui {

struct UiTestOptions {
  std::string screenshot;
  std::optional<std::pair<std::string, std::string>> connect;  // (ID, password)
  std::chrono::nanoseconds delay{};
  std::optional<std::string> chat;
  std::optional<std::string> host_password;
  std::optional<std::string> page;
  std::optional<std::uint32_t> screen;  // 0 = first
  std::optional<std::string> fullscreen;
};

// What the window hands to the toolkit's screenshot request and gets back with the picture:
// where to save it, and the self-test's done flag that the window watches to close itself.
struct ScreenshotRequest {
  std::string path;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace tovanel::ui
