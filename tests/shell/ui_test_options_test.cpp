/*
 * Checks how the ui-test arguments become options, and how a delay in float seconds becomes whole
 * nanoseconds or is refused.
 */
#include "shell/ui_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using namespace tovanel::shell;

TEST(UiTestOptions, ConnectSplitsAtTheFirstColonAndScreensCountFromOne) {
  command::UiTest args;
  args.screenshot = "shot.png";
  args.connect = "123456789:pa:ss";
  args.screen = 3;
  auto o = ui_test_options(args);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->connect, std::make_pair(std::string("123456789"), std::string("pa:ss")));
  EXPECT_EQ(o->screen, 2u);
  // No delay was set above, so this is the default.
  EXPECT_EQ(o->delay, 3s);

  args.connect = "123456789";
  args.screen = 1;
  EXPECT_EQ(ui_test_options(args)->connect, std::nullopt);
  EXPECT_EQ(ui_test_options(args)->screen, 0u);
  // Zero gives the first screen, as 1 does, instead of wrapping round when one is subtracted.
  args.screen = 0;
  EXPECT_EQ(ui_test_options(args)->screen, 0u);
  args.screen.reset();
  EXPECT_EQ(ui_test_options(args)->screen, std::nullopt);
}

TEST(UiTestOptions, DelayToTheNearestNanosecond) {
  EXPECT_EQ(delay_from_seconds(0.25f), 250ms);
  EXPECT_EQ(delay_from_seconds(-0.0f), 0ns);
  // 0.1 as a float is 0.100000001490116..., which is nearest to 100000001 ns.
  EXPECT_EQ(delay_from_seconds(0.1f), 100000001ns);
  // 1e12 s is 1e21 ns, past the 64-bit limit of about 9.2e18, so the result is capped, not
  // refused.
  EXPECT_EQ(delay_from_seconds(1e12f), std::chrono::nanoseconds::max());
  // -1e-30 would round to zero yet is refused, while -0.0 passes.
  for (float bad : {-1.0f, -1e-30f, std::numeric_limits<float>::infinity(), std::nanf(""), 0x1p64f, 1e30f})
    EXPECT_EQ(delay_from_seconds(bad), std::nullopt) << bad;
  command::UiTest args;
  args.delay = -1.0f;
  auto refused = ui_test_options(args);
  // Stops the test here if a value came back, since error() may only be read on a failure.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("--delay -1"), std::string::npos);
}
