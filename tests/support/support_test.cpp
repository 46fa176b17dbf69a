#include "support/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tovanel::testsupport;
using namespace std::chrono_literals;

TEST(ChildProcess, ReadsLinesAndReportsExit) {
  auto p = ChildProcess::start({"sh", "-c", "echo one; echo two; exit 3"});
  EXPECT_EQ(p.read_line(5s), "one");
  EXPECT_EQ(p.wait_for_line("tw", 5s), "two");
  EXPECT_EQ(p.wait_exit(5s), 3);
}

TEST(ChildProcess, StopEndsTheWholeGroup) {
  auto p = ChildProcess::start({"sh", "-c", "sleep 100 & echo started; wait"});
  ASSERT_TRUE(p.wait_for_line("started", 5s));
  p.stop(1s);
  EXPECT_FALSE(p.running());
}

TEST(Desktop, PrivateXvfbAndPulseServersAnswer) {
  XvfbServer x(640, 480);
  EXPECT_EQ(x.run("xdpyinfo >/dev/null 2>&1"), 0);
  PulseServer pulse;
  std::string cmd = "PULSE_SERVER=" + pulse.server() + " pactl get-default-sink | grep -qx spk";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
