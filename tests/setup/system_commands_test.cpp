// Running the system's tools (run_command), the home folder every set-up file hangs on, and what
// the set-up reads or opens through the macOS tools: the automatic-login and FileVault status
// and the settings panes.
#include "core/home.hpp"
#include "fake_tools.hpp"
#include "platform/system.hpp"
#include "setup/login_window.hpp"
#include "setup/system_settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

using namespace tovanel;
using platform::run_command;
using testsupport::FakeMac;

namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(RunCommand, OutputOfBothStreamsWithEveryArgumentOneWord) {
  // printf shows each argument between bars: no shell splits or expands them.
  auto printed = run_command("/usr/bin/printf", {"%s|", "a b", "$HOME;x", "'q'", "*"});
  ASSERT_TRUE(printed) << printed.error().to_string();
  EXPECT_EQ(*printed, "a b|$HOME;x|'q'|*|");

  auto both = run_command("/bin/sh", {"-c", "printf ' out '; printf 'err\\n' >&2"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, " out err\n") << "standard output, then standard error, untrimmed";

  auto lossy = run_command("/usr/bin/printf", {"a\\377b"});
  ASSERT_TRUE(lossy);
  EXPECT_EQ(*lossy,
            "a\xEF\xBF\xBD"
            "b");

  // Standard input reads nothing, so a program that reads it ends at once.
  auto cat = run_command("/bin/cat", {});
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, "");
}

TEST(RunCommand, FailuresNameTheProgramItsArgumentsAndItsTrimmedOutput) {
  auto failed = run_command("/bin/sh", {"-c", "printf ' out\\n'; printf 'err \\n' >&2; exit 3", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "/bin/sh -c printf ' out\\n'; printf 'err \\n' >&2; exit 3 x: out\nerr");

  auto bare = run_command("/bin/false", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "/bin/false : ");

  auto missing = run_command("/nonexistent/tool", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  auto killed = run_command("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_FALSE(killed) << "a child ended by a signal did not succeed";
}

// A child that fills one stream while nobody reads it would block for ever; both are read as
// they come.
TEST(RunCommand, TalkativeChildrenDoNotHang) {
  auto run = platform::run_process(
      "/bin/sh",
      {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->out.size(), 2000000u);
  EXPECT_EQ(run->err.size(), 4000000u);
}

// Nothing of this process but the three standard streams reaches a child: not a pipe or a
// socket opened without close-on-exec, as libraries open theirs.
TEST(RunProcess, AChildGetsOnlyTheStandardStreams) {
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  std::string probe = "for n in 0 1 2";
  for (int fd : {pipe_ends[0], pipe_ends[1], socket}) probe += " " + std::to_string(fd);
  probe += "; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done; true";
  auto seen = run_command("/bin/sh", {"-c", probe});
  for (int fd : {pipe_ends[0], pipe_ends[1], socket}) ::close(fd);
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, "0 1 2 ");
}

// An opener that leaves a program running (a file manager, say) is waited for itself, also when
// what it left holds its output pipes; and an opener whose output nobody reads writes to
// /dev/null rather than to pipes.
TEST(RunProcess, WaitsForTheChildNotForWhatItLeftRunning) {
  for (const auto output : {platform::ChildOutput::collect, platform::ChildOutput::discard}) {
    testsupport::TempDir dir;
    const std::string left_file = dir.path() + "/left", streams_file = dir.path() + "/streams";
    auto run = platform::run_process(
        "/bin/sh",
        {"-c",
         "sleep 600 & echo $! > \"$1\"; s=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > \"$2\"; "
         "echo started",
         "sh", left_file, streams_file},
        output);
    const pid_t left = std::stoi("0" + testsupport::read_text(left_file));
    ASSERT_GT(left, 0);
    EXPECT_EQ(::kill(left, 0), 0) << "what the child left is still running";
    ::kill(left, SIGKILL);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0);
    const std::string streams = testsupport::read_text(streams_file);
    if (output == platform::ChildOutput::collect) {
      EXPECT_EQ(run->out, "started\n");
      EXPECT_TRUE(streams.starts_with("pipe:")) << streams;
    } else {
      EXPECT_EQ(run->out, "");
      EXPECT_EQ(streams, "/dev/null\n/dev/null\n");
    }
  }
}

TEST(HomeFolder, AnAbsoluteHomeElseTheUserDatabaseNeverARelativePath) {
  using core::home_folder_from;
  struct Case {
    std::optional<std::string> home, database, expected;
  } cases[] = {
      {"/home/ann", "/home/db", "/home/ann"},
      {"", "/home/db", "/home/db"},
      {std::nullopt, "/home/db", "/home/db"},
      {"relative/home", "/home/db", "/home/db"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"", "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto home = home_folder_from(c.home, c.database);
    if (c.expected) {
      ASSERT_TRUE(home) << c.home.value_or("(unset)");
      EXPECT_EQ(*home, *c.expected);
    } else {
      ASSERT_FALSE(home) << c.home.value_or("(unset)");
      EXPECT_EQ(home.error().message(), "no home folder");
    }
  }
}

TEST(AutoLoginStatus, ReadFromDefaultsAndFdesetup) {
  struct Case {
    std::string defaults_out;
    int defaults_status;
    std::string fdesetup_out;
    int fdesetup_status;
    setup::AutoLoginStatus expected;
  } cases[] = {
      {"ann\n", 0, "FileVault is On.\n", 0, {"ann", true}},
      {"\n", 0, "FileVault is Off.\n", 0, {std::nullopt, false}},
      {"ann\n", 1, "FileVault is On.\n", 1, {std::nullopt, false}},
      {"  ann lee \n", 0, "FileVault is on.\n", 0, {"ann lee", false}},  // the check is case-sensitive
      {"", 0, "Encryption in progress: FileVault is On\n", 0, {std::nullopt, true}},
  };
  for (const auto& c : cases) {
    FakeMac mac;
    mac.tools.answer("defaults", c.defaults_out, "", c.defaults_status);
    mac.tools.answer("fdesetup", c.fdesetup_out, "", c.fdesetup_status);
    auto system = mac.system();
    EXPECT_EQ(setup::auto_login_status(*system), c.expected) << c.defaults_out << c.fdesetup_out;
    EXPECT_EQ(mac.tools.calls(),
              (Calls{{"defaults", "read", "/Library/Preferences/com.apple.loginwindow", "autoLoginUser"},
                     {"fdesetup", "status"}}));
  }

  // Tools that cannot be started count as nothing to report.
  FakeMac bare;
  std::filesystem::remove(bare.root() / "usr/bin/defaults");
  std::filesystem::remove(bare.root() / "usr/bin/fdesetup");
  EXPECT_EQ(setup::auto_login_status(*bare.system()), setup::AutoLoginStatus{});
}

TEST(SettingsPanes, OpenTheirAddressesAndAskForScreenRecordingFirst) {
  FakeMac mac;
  auto system = mac.system();
  // open failing changes nothing and reports nothing.
  mac.tools.answer("open", "", "no such pane", 1);
  setup::open_screen_recording_pane(*system);
  setup::open_accessibility_pane(*system);
  setup::open_filevault_pane(*system);
  setup::open_users_groups_pane(*system);
  setup::open_accessibility_and_reveal_app(*system);
  EXPECT_EQ(mac.tools.calls(),
            (Calls{{"request screen capture"},
                   {"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
                   {"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
                   {"open", "x-apple.systempreferences:com.apple.preference.security?FileVault"},
                   {"open", "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension"},
                   {"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
                   {"open", "-R", (mac.install_folder() / "Tovanel Remote Desktop.app").string()}}));
  EXPECT_EQ(setup::installed_binary_path(*system),
            mac.install_folder() / "Tovanel Remote Desktop.app/Contents/MacOS/tovanel");
}

}  // namespace
