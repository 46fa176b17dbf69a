// The built program's set-up roles on this Linux system, as child processes: start at sign-in
// is an XDG autostart entry under the given home folder; the login-window helper is plainly not
// available here.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using tovanel::testsupport::ChildProcess;
using tovanel::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary home folder, and every run() starts the built program afresh
// with that folder as HOME. What one run leaves on disk there is what the next run finds, so a
// test can switch something in one process and read it back in another.
class SetupRoles : public ::testing::Test {
 protected:
  TempDir home;

  tovanel::testsupport::Finished run(const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.env = {{"HOME", home.path()}, {"TOVANEL_LOG", "off"}};
    // An inherited XDG_CONFIG_HOME could move the autostart entry away from the .config folder the
    // test looks in.
    options.unset_env = {"XDG_CONFIG_HOME", "TOVANEL_HOST_FILE", "TOVANEL_SERVER"};
    std::vector<std::string> argv = {tovanel::testsupport::built_program("src/shell/tovanel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovanel::testsupport::run_to_end(argv, options);
  }
};

TEST_F(SetupRoles, AutostartSwitchesTheXdgEntry) {
  const fs::path entry = fs::path(home.path()) / ".config/autostart/com.tovanel.remote-desktop.desktop";
  struct Step {
    std::vector<std::string> args;
    std::string out;
    bool exists;
  } steps[] = {
      {{"autostart", "status"}, "AUTOSTART off\n", false},
      {{"autostart", "on"}, "AUTOSTART on\n", true},
      {{"autostart", "ON"}, "AUTOSTART on\n", true},  // any other word only prints the state
      {{"autostart", "off", "--server", "ws://127.0.0.1:1"}, "AUTOSTART off\n", false},
      {{"autostart", "off"}, "AUTOSTART off\n", false},
  };
  // The steps share one home and depend on their order: "ON" expects the entry because "on" has
  // just written it, and the last "off" finds nothing left to remove yet still ends with status 0.
  for (const auto& step : steps) {
    auto r = run(step.args);
    EXPECT_EQ(r.status, 0) << step.args[1] << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[1];
    EXPECT_EQ(fs::exists(entry), step.exists) << step.args[1];
    if (step.args[1] == "on") {
      std::ifstream in(entry);
      std::stringstream text;
      text << in.rdbuf();
      // The newlines at both ends make this match a whole line of the entry. The path is compared
      // in its canonical form, with symbolic links resolved.
      EXPECT_NE(
          text.str().find("\nExec=\"" +
                          fs::canonical(tovanel::testsupport::built_program("src/shell/tovanel")).string() +
                          "\" --background\n"),
          std::string::npos)
          << text.str();
    }
  }
}

TEST_F(SetupRoles, TheLoginWindowHelperIsNotAvailableHere) {
  const std::string error =
      "Error: This system has no login-window session, so the login-window helper is not available here.\n";
  // The identity file is there for the first case, so its refusal cannot come from a missing file;
  // all three cases must give the same text.
  const std::string identity = home.path() + "/identity.json";
  std::ofstream(identity) << "{}";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"service", "install", "--identity", identity}, {"service", "install"}, {"agent"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error) << args.back();
  }
  // Unlike install and agent, status and uninstall end with status 0 here.
  auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "SERVICE not installed\n");
  auto uninstall = run({"service", "uninstall"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_EQ(uninstall.out + uninstall.err, "");
}

}  // namespace
