#pragma once
// The window's self-test settings, built from the `ui-test` options.

#include "core/error.hpp"
#include "shell/cli.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tovanel::shell {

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

// Saves the captured picture (width × height pixels of 4 bytes: red, green, blue, alpha, rows
// top to bottom) to the request's path in the format its extension names, prints SAVED on
// standard output or the reason on standard error, and sets the done flag either way. Runs on
// the main thread.
void save_screenshot(const ScreenshotRequest& request, std::size_t width, std::size_t height,
                     std::span<const std::uint8_t> pixels);

// The delay of `seconds`, rounded to the nearest nanosecond; none for a negative, infinite or
// not-a-number value or one of 2^64 seconds or more. Delays beyond what a nanosecond count can
// hold (about 292 years) are held as the longest one.
std::optional<std::chrono::nanoseconds> delay_from_seconds(float seconds);

// Fails, with a sentence naming --delay and its value, when the delay gives no duration.
core::Result<UiTestOptions> ui_test_options(const command::UiTest& args);

}  // namespace tovanel::shell
