/*
 * Converts the parsed `ui-test` arguments into the window's self-test settings, checking the delay
 * before it fills in anything else.
 */
#include "shell/ui_test.hpp"

#include <cmath>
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
  // The limit is tested before the cast, because converting a floating value that the integer type
  // cannot hold is undefined behaviour.
  if (nanos >= static_cast<long double>(longest)) return std::chrono::nanoseconds(longest);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

core::Result<ui::UiTestOptions> ui_test_options(const command::UiTest& args) {
  auto delay = delay_from_seconds(args.delay);
  if (!delay)
    return core::Error(fmt::format("--delay {} is not a number of seconds from 0 to 2^64.", args.delay));
  ui::UiTestOptions o;
  o.screenshot = args.screenshot;
  if (args.connect) {
    // The first colon separates ID and password, so the password may hold colons itself. Without a
    // colon no connection is set.
    const auto colon = args.connect->find(':');
    if (colon != std::string::npos)
      o.connect.emplace(args.connect->substr(0, colon), args.connect->substr(colon + 1));
  }
  o.delay = *delay;
  o.chat = args.chat;
  o.host_password = args.host_password;
  o.page = args.page;
  // The option counts screens from 1 and the settings count from 0; both 0 and 1 give the first
  // screen.
  if (args.screen) o.screen = *args.screen == 0 ? 0 : *args.screen - 1;
  o.fullscreen = args.fullscreen;
  return o;
}

}  // namespace tovanel::shell
