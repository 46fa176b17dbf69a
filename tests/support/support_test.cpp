#include "support/desktop.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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

// The test server refuses a wrong argument with one line and status 2, and says in one line,
// with status 1, why it cannot start; it never aborts.
TEST(TestServer, WrongArgumentsAndStartFailuresAreOneLine) {
  TempDir dir;
  const std::string garbage = dir.path() + "/garbage";
  std::ofstream(garbage) << "not a certificate, not a key, not a state";
  TestServer running;
  const std::string busy = std::to_string(running.port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--port", "abc"}, 2, "error: invalid value 'abc' for '--port': not a port number from 0 to 65535\n"},
      {{"--port", "70000"},
       2,
       "error: invalid value '70000' for '--port': not a port number from 0 to 65535\n"},
      {{"--port"}, 2, "error: a value is required for '--port'\n"},
      {{"--bogus"}, 2, "error: unexpected argument '--bogus'\n"},
      {{"--address", "localhost"},
       2,
       "error: invalid value 'localhost' for '--address': not an IP address\n"},
      {{"--ice-servers", "{}"}, 2, "error: invalid value '{}' for '--ice-servers': not a JSON array\n"},
      {{"--tls-cert", garbage}, 2, "error: '--tls-cert' and '--tls-key' are given together\n"},
      {{"--tls-key", garbage}, 2, "error: '--tls-cert' and '--tls-key' are given together\n"},
      {{"--port", busy}, 1, "Error: cannot listen on 127.0.0.1 port " + busy + ": Address already in use\n"},
      {{"--tls-cert", dir.path() + "/none.pem", "--tls-key", garbage},
       1,
       "Error: cannot use the TLS certificate " + dir.path() + "/none.pem: "},
      {{"--state", garbage}, 1, "Error: the state file " + garbage + " holds no kept IDs\n"},
      {{"--state", dir.path() + "/no folder/state.json"},
       1,
       "Error: cannot write the state file " + dir.path() +
           "/no folder/state.json: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{built_program("tests/support/tovanel-test-server")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished r = run_to_end(argv, {});
    EXPECT_EQ(r.status, c.status) << c.args.front();
    EXPECT_EQ(r.out, "") << c.args.front();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}
