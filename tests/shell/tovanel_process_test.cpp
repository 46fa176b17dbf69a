// The built program as a child process: what goes to standard output and standard error, and
// the exit status, for help, version, usage errors, role errors and the log's destination.
#include "core/version.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using tovanel::testsupport::ChildProcess;

namespace {

tovanel::testsupport::Finished run(const std::vector<std::string>& args,
                                   std::map<std::string, std::string> env = {}) {
  ChildProcess::Options options;
  options.env = std::move(env);
  // Each case sets what it needs; nothing leaks in from the environment running the tests.
  for (const char* name : {"TOVANEL_SERVER", "TOVANEL_LOG", "NO_COLOR"})
    if (!options.env.contains(name)) options.unset_env.push_back(name);
  std::vector<std::string> argv = {tovanel::testsupport::built_program("src/shell/tovanel")};
  argv.insert(argv.end(), args.begin(), args.end());
  return tovanel::testsupport::run_to_end(argv, options);
}

}  // namespace

TEST(TovanelProgram, HelpAndVersionOnStandardOutputWithStatusZero) {
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tovanel " + std::string(tovanel::core::VERSION) + "\n");
  EXPECT_EQ(version.err, "");

  auto help = run({"--help"}, {{"TOVANEL_SERVER", "ws://127.0.0.1:21080"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Tovanel Remote Desktop\n")) << help.out;
  EXPECT_NE(help.out.find("[env: TOVANEL_SERVER=ws://127.0.0.1:21080]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  auto hidden = run({"ui-test", "--help"});
  EXPECT_EQ(hidden.status, 0);
  EXPECT_TRUE(
      hidden.out.starts_with("Open the window, save a picture of it, and exit. For automated checks\n"));
}

TEST(TovanelProgram, UsageErrorsOnStandardErrorWithStatusTwo) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"view", "--id", "123456789"},
                                             {"host", "--background"},
                                             {"view", "--version"},
                                             {"--name", "a", "--name", "b"},
                                             {"ui-test", "--screenshot", "shot.png", "--delay", "-1"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("\n\nUsage: tovanel"), std::string::npos) << r.err;
  }
}

// An address that is not a signalling server's ends every role at its start, in one line.
TEST(TovanelProgram, AServerAddressThatIsNotOneEndsEveryRoleWithStatusTwo) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"host"},
                                             {"view", "--id", "123456789", "--password", "x"},
                                             {"ui-test", "--screenshot", "shot.png"},
                                             {"agent"},
                                             {"service", "status"},
                                             {"autostart", "status"}}) {
    auto with_server = args;
    with_server.insert(with_server.end(), {"--server", "http://127.0.0.1:1"});
    auto r = run(with_server);
    const std::string role = args.empty() ? "window" : args.front();
    EXPECT_EQ(r.status, 2) << role;
    EXPECT_EQ(r.out, "") << role;
    EXPECT_EQ(
        r.err,
        "error: invalid value 'http://127.0.0.1:1' for '--server <SERVER>': the address must start with "
        "ws:// or wss://\n")
        << role;
  }
}

// The window-less viewer's error is the one line it writes by default, whatever the session
// logged on the way.
TEST(TovanelProgram, TheViewersErrorIsItsOnlyLine) {
  const std::string refused = "ws://127.0.0.1:" + std::to_string(tovanel::testsupport::free_tcp_port());
  auto r = run({"view", "--id", "123456789", "--password", "x", "--server", refused});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "Error: session ended after 0 frames: Cannot reach the server: connection refused or unreachable\n");
}

// Without a server (none given, an empty TOVANEL_SERVER, or the built-in placeholder named as one)
// the window-less roles try none: the viewer ends at once with one line, the host stays Offline
// with the same words and does not try again.
TEST(TovanelProgram, WithoutAServerTheWindowLessRolesSaySoAndTryNone) {
  const std::string said =
      "No signalling server is set. Give one with --server ADDRESS or with the environment variable "
      "TOVANEL_SERVER.";
  const struct {
    const char* what;
    std::vector<std::string> server;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"none given", {}, {}},
      {"an empty TOVANEL_SERVER", {}, {{"TOVANEL_SERVER", ""}}},
      {"the placeholder", {"--server", "wss://signal.tovanel.example"}, {}},
  };
  std::vector<ChildProcess> hosts;
  for (const auto& c : cases) {
    auto view = c.server;
    view.insert(view.end(), {"view", "--id", "123456789", "--password", "x"});
    auto r = run(view, c.env);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "Error: " + said + "\n") << c.what;

    ChildProcess::Options options;
    options.env = c.env;
    options.unset_env = {"TOVANEL_LOG"};
    if (!c.env.contains("TOVANEL_SERVER")) options.unset_env.push_back("TOVANEL_SERVER");
    auto host = c.server;
    host.insert(host.begin(), tovanel::testsupport::built_program("src/shell/tovanel"));
    host.push_back("host");
    hosts.push_back(ChildProcess::start(host, options));
    EXPECT_EQ(hosts.back().read_line(std::chrono::seconds(20)),
              "STATE Offline(\"" + said + "\") controlled=false notice=None peer=None")
        << c.what;
  }
  // A host that tried a server would be Connecting again 3 s after it went Offline.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i].read_line(std::chrono::milliseconds(100)), std::nullopt) << cases[i].what;
    EXPECT_TRUE(hosts[i].running()) << cases[i].what;
  }
}

// `service run` parses, and the service role refuses the word: an error with status 1.
TEST(TovanelProgram, RoleErrorsOnStandardErrorWithStatusOne) {
  auto r = run({"service", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

// With the install folder missing, as on any test machine, the helper logs to standard error,
// and so does any command line whose first argument is not "service" or "agent".
TEST(TovanelProgram, LogDestinationAndFilter) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"agent"}, {"--name", "x", "agent"}}) {
    auto r = run(args, {{"TOVANEL_LOG", "debug"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tovanel: starting the agent role"), std::string::npos) << r.err;
  }
  // The default filter shows the program's information, not its debug lines; an empty filter
  // shows nothing at all.
  EXPECT_EQ(run({"agent"}).err.find("starting the agent role"), std::string::npos);
  auto quiet = run({"agent"}, {{"TOVANEL_LOG", ""}});
  EXPECT_EQ(quiet.err.find("starting"), std::string::npos);
  EXPECT_TRUE(quiet.err.starts_with("Error: ")) << quiet.err;
}
