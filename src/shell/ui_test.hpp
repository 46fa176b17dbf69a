#pragma once
// The window's self-test settings, built from the `ui-test` options.

#include "core/error.hpp"
#include "shell/cli.hpp"
#include "ui/self_test_options.hpp"

#include <chrono>
#include <optional>

namespace tovanel::shell {

// The delay of `seconds`, rounded to the nearest nanosecond; none for a negative, infinite or
// not-a-number value or one of 2^64 seconds or more. Delays beyond what a nanosecond count can
// hold (about 292 years) are held as the longest one.
std::optional<std::chrono::nanoseconds> delay_from_seconds(float seconds);

// Fails, with a sentence naming --delay and its value, when the delay gives no duration.
core::Result<ui::UiTestOptions> ui_test_options(const command::UiTest& args);

}  // namespace tovanel::shell
