#include "shell/ui_test.hpp"

#include "shell/image_file.hpp"
#include "shell/line_protocol.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace tovanel::shell {

std::optional<std::chrono::nanoseconds> delay_from_seconds(float seconds) {
  if (std::isnan(seconds) || seconds < 0.0f || std::isinf(seconds)) return std::nullopt;
  if (seconds >= 0x1p64f) return std::nullopt;
  // A float has 24 significant bits and 10^9 needs 30: the product is exact in a long double,
  // so rounding it once gives the nearest nanosecond.
  const long double nanos = std::nearbyint(static_cast<long double>(seconds) * 1e9L);
  constexpr auto longest = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  if (nanos >= static_cast<long double>(longest)) return std::chrono::nanoseconds(longest);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

core::Result<UiTestOptions> ui_test_options(const command::UiTest& args) {
  auto delay = delay_from_seconds(args.delay);
  if (!delay)
    return core::Error(fmt::format("--delay {} is not a number of seconds from 0 to 2^64.", args.delay));
  UiTestOptions o;
  o.screenshot = args.screenshot;
  if (args.connect) {
    const auto colon = args.connect->find(':');
    if (colon != std::string::npos)
      o.connect.emplace(args.connect->substr(0, colon), args.connect->substr(colon + 1));
  }
  o.delay = *delay;
  o.chat = args.chat;
  o.host_password = args.host_password;
  o.page = args.page;
  if (args.screen) o.screen = *args.screen == 0 ? 0 : *args.screen - 1;
  o.fullscreen = args.fullscreen;
  return o;
}

void save_screenshot(const ScreenshotRequest& request, std::size_t width, std::size_t height,
                     std::span<const std::uint8_t> pixels) {
  auto complain = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  const bool overflow = width != 0 && height > most / 4 / width;
  if (overflow || pixels.size() < width * height * 4) {
    complain("screenshot had an unexpected size");
  } else if (width > std::numeric_limits<std::uint32_t>::max() ||
             height > std::numeric_limits<std::uint32_t>::max()) {
    complain("could not save screenshot: the picture is too large");
  } else if (auto saved = save_image(request.path, static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), pixels.first(width * height * 4));
             !saved) {
    complain("could not save screenshot: " + saved.error().to_string());
  } else {
    // A reader that has gone away changes nothing here: the window still closes.
    (void)print_record(saved_record(request.path));
  }
  request.done->store(true);
}

}  // namespace tovanel::shell
