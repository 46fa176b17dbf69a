// The login-window helper on the macOS tools, played by scripts under a temporary root: the
// files an install writes with their modes, its steps in order, its failures, reinstalling and
// removing it, its status, and the administrator command with its quoting and cancel detection.
#include "setup/login_window.hpp"
#include "core/escape.hpp"
#include "core/log.hpp"
#include "fake_tools.hpp"
#include "setup/admin_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

using namespace tovanel;
using namespace tovanel::setup;
using testsupport::FakeMac;
using testsupport::read_text;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::vector<std::string>>;

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed `stat` gives mode 0 besides the failed check.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits with set-user, set-group and
  // sticky.
  return st.st_mode & 07777;
}

// Looks at one level only. The set makes the comparison independent of the order in which the
// folder lists its entries.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LoginWindowHelper, PropertyListLineByLine) {
  FakeMac mac;
  const std::string folder = mac.install_folder().string();
  // The whole text is compared, so any change in keys, order or blanks shows here. The program
  // path points to the installed copy and not to the bundle the install runs from, and both paths
  // begin with the temporary root.
  EXPECT_EQ(login_window_plist(*mac.system()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.tovanel.remote-desktop.loginwindow</string>\n"
            "  <key>LimitLoadToSessionType</key><array><string>LoginWindow</string></array>\n"
            "  <key>ProgramArguments</key><array><string>" +
                folder +
                "/Tovanel Remote Desktop.app/Contents/MacOS/tovanel</string><string>agent</string></array>\n"
                "  <key>AssociatedBundleIdentifiers</key><string>com.tovanel.remotedesktop</string>\n"
                "  <key>ProcessType</key><string>Interactive</string>\n"
                "  <key>RunAtLoad</key><true/>\n"
                "  <key>KeepAlive</key><true/>\n"
                "  <key>StandardErrorPath</key><string>" +
                folder +
                "/loginwindow.log</string>\n"
                "</dict>\n"
                "</plist>\n");
}

// The copy always takes the app's own name, whatever the source bundle is called; the identity
// copy is private from its creation, so no chmod narrows it later.
TEST(LoginWindowHelper, InstallCopiesTheAppAndIdentityAndWritesThePropertyListInOrder) {
  FakeMac mac("Other Name.app");
  auto system = mac.system();
  ASSERT_TRUE(install_login_window_helper(*system, mac.identity));

  const std::string folder = mac.install_folder().string(), plist = mac.plist_path().string();
  // The whole list is compared, so an added, missing or moved step fails. The old helper is
  // unloaded first, even when none is installed. The owner is set after the copy so that the
  // recursive change reaches the copied files, and the list gets its owner and mode last.
  EXPECT_EQ(mac.tools.calls(), (Calls{{"launchctl", "bootout", "loginwindow", plist},
                                      {"ditto", mac.bundle.string(), folder + "/Tovanel Remote Desktop.app"},
                                      {"chown", "-R", "root:wheel", folder},
                                      {"chmod", "755", folder},
                                      {"chown", "root:wheel", plist},
                                      {"chmod", "644", plist}}));
  EXPECT_EQ(names_in(mac.install_folder()),
            (std::set<std::string>{"Tovanel Remote Desktop.app", "remote-desktop-host.json"}));
  EXPECT_TRUE(fs::exists(mac.install_folder() / "Tovanel Remote Desktop.app/Contents/MacOS/tovanel"));
  EXPECT_EQ(read_text(mac.install_folder() / "remote-desktop-host.json"), read_text(mac.identity));
  EXPECT_EQ(mode_of(mac.install_folder() / "remote-desktop-host.json"), 0600u);
  // This mode is real, because the chmod script also runs the system's chmod; the chown script
  // only records its call.
  EXPECT_EQ(mode_of(mac.install_folder()), 0755u);
  EXPECT_EQ(read_text(mac.plist_path()), login_window_plist(*system));
  EXPECT_EQ(mode_of(mac.plist_path()), 0644u);
  EXPECT_TRUE(login_window_helper_status(*system));

  // Again: the old install goes first, so one copy, one identity file and one list remain.
  mac.tools.forget_calls();
  ASSERT_TRUE(install_login_window_helper(*system, mac.identity));
  // The same six calls as the first time: clearing the old install takes no tool besides the
  // `launchctl` call that is made anyway.
  EXPECT_EQ(mac.tools.calls().size(), 6u);
  EXPECT_EQ(names_in(mac.install_folder()),
            (std::set<std::string>{"Tovanel Remote Desktop.app", "remote-desktop-host.json"}));
  // A copy made over an existing bundle would land inside it and show up as a second name here.
  // "Contents" alone proves that the old bundle was gone before the copy.
  EXPECT_EQ(names_in(mac.install_folder() / "Tovanel Remote Desktop.app"),
            (std::set<std::string>{"Contents"}));
  EXPECT_EQ(names_in(mac.plist_path().parent_path()),
            (std::set<std::string>{"com.tovanel.remote-desktop.loginwindow.plist"}));
}

TEST(LoginWindowHelper, InstallFailuresEndAtTheFirstFailingStep) {
  {
    FakeMac mac;
    // The identity file is missing while the app itself is in order, so only that check can stop
    // the install.
    auto result = install_login_window_helper(*mac.system(), mac.root() / "no/identity.json");
    ASSERT_FALSE(result);
    // The chain runs from the outermost message to the cause.
    EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"this computer's ID is not set up yet",
                                                                "No such file or directory"}));
    EXPECT_TRUE(mac.tools.calls().empty()) << "nothing changes before the identity file is read";
    EXPECT_FALSE(fs::exists(mac.install_folder()));
  }
  // Neither path lies in a usable app bundle: the first has no bundle folder at all, and the
  // second has one called just ".app", with nothing before the ending. The identity file is good
  // in both runs, so the refusal comes from the path.
  for (const char* outside : {"opt/tovanel/bin/tovanel", "opt/.app/Contents/MacOS/tovanel"}) {
    FakeMac mac;
    auto result = install_login_window_helper(*mac.system(mac.root() / outside), mac.identity);
    ASSERT_FALSE(result) << outside;
    EXPECT_EQ(result.error().message(), "run this from the installed app");
    EXPECT_TRUE(mac.tools.calls().empty());
  }
  {
    FakeMac mac;
    mac.tools.answer("ditto", "", "ditto: cannot copy\n", 1);
    auto result = install_login_window_helper(*mac.system(), mac.identity);
    ASSERT_FALSE(result);
    // The message is the command with its arguments, joined by blanks without quotes, then a colon
    // and the tool's error text without its line end.
    EXPECT_EQ(result.error().message(), mac.root().string() + "/usr/bin/ditto " + mac.bundle.string() + " " +
                                            mac.install_folder().string() +
                                            "/Tovanel Remote Desktop.app: ditto: cannot copy");
    // The `launchctl` call comes before the copy and is still in the list, so the check looks at
    // the last entry instead of the number of calls.
    EXPECT_EQ(mac.tools.calls().back().front(), "ditto") << "no step after the failing one";
    EXPECT_FALSE(fs::exists(mac.plist_path()));
  }
}

// The install's log lives in the folder that its uninstall step removes; what it logs after
// making the folder again is written to the new file.
TEST(LoginWindowHelper, TheInstallLogGoesOnInTheNewFolder) {
  FakeMac mac;
  auto system = mac.system();
  ASSERT_TRUE(install_login_window_helper(*system, mac.identity));
  const fs::path log = mac.install_folder() / "service.log";
  // The log file is opened inside the folder that the next install deletes. A file deleted while
  // open still takes writes, but they can no longer be read by its path, so the text is found
  // below only if the log was opened anew.
  ASSERT_TRUE(core::init_logging(core::LogFilter::parse_lenient("error,tovanel=info"),
                                 {.color = false, .file = log.string()}));
  auto installed = install_login_window_helper(*system, mac.identity);
  const std::string text = read_text(log);
  // Logging belongs to the whole process, so it must let go of the file before the temporary
  // folder is removed. This comes before the check of `installed`, because a failed ASSERT leaves
  // the test at once and would skip it.
  ASSERT_TRUE(core::init_logging(core::LogFilter::parse_lenient("error,tovanel=info"),
                                 {.color = false, .file = std::nullopt}));
  ASSERT_TRUE(installed);
  EXPECT_NE(
      text.find("tovanel::macsvc: login window helper installed; it starts the next time the login window "
                "shows"),
      std::string::npos)
      << text;
}

TEST(LoginWindowHelper, UninstallAndStatus) {
  FakeMac mac;
  auto system = mac.system();
  uninstall_login_window_helper(*system);  // nothing installed: silently done
  // The unload is tried without looking first whether anything is installed.
  EXPECT_EQ(mac.tools.calls(), (Calls{{"launchctl", "bootout", "loginwindow", mac.plist_path().string()}}));
  EXPECT_FALSE(login_window_helper_status(*system));

  ASSERT_TRUE(install_login_window_helper(*system, mac.identity));
  // A helper that is not loaded makes the unload fail, which is normal and must not stop the
  // removal: both the list and the folder have to be gone afterwards.
  mac.tools.answer("launchctl", "", "Boot-out failed: 3: No such process\n", 3);
  uninstall_login_window_helper(*system);
  EXPECT_FALSE(fs::exists(mac.plist_path()));
  EXPECT_FALSE(fs::exists(mac.install_folder()));
  EXPECT_FALSE(login_window_helper_status(*system));

  // Any entry at the list's place counts, and nothing else does.
  fs::create_directories(mac.plist_path());
  // A folder instead of a file is enough for the status, and the install folder does not exist at
  // this point. The status thus rests on the list's path alone and says nothing about the app
  // copy.
  EXPECT_TRUE(login_window_helper_status(*system));
}

TEST(AdminCommand, ShellQuotingKeepsEveryPathOneWord) {
  // The first word is the format. `printf` applies it again for each further argument, so every
  // word is closed by one bar: a word that was split would add a bar, an expanded one would change
  // its text, and the empty one shows as two bars in a row.
  const std::vector<std::string> words = {
      "%s|", "plain", "with blank", "it's", "''", "$HOME `id` \"q\" \\ ;|&*", "", "-x"};
  auto echoed = platform::run_command("/bin/sh", {"-c", core::shell_command("printf", words)});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "plain|with blank|it's|''|$HOME `id` \"q\" \\ ;|&*||-x|");
  EXPECT_EQ(core::quote_for_shell("Bob's"), "'Bob'\\''s'");
  // The fixed words stay bare while both paths are quoted, and the apostrophe in the second path
  // is closed, escaped and reopened.
  EXPECT_EQ(core::shell_command("/a/tovanel", install_arguments("/a b/it's.json")),
            "'/a/tovanel' service install --identity '/a b/it'\\''s.json'");
}

ServiceCommandResult run_admin(platform::System& system, std::vector<std::string> arguments, bool install,
                               int* repaints) {
  auto [sender, receiver] = core::make_queue<ServiceCommandResult>();
  // The request takes over the queue's sender, which is why it is moved in. The `install` flag
  // only has to come back in the result.
  run_with_admin_rights(system,
                        {std::move(sender), std::move(arguments), install, [repaints] { ++*repaints; }});
  // Does not wait, so the result must have been sent by the time `run_with_admin_rights` returns.
  auto result = receiver.try_receive();
  EXPECT_TRUE(result);
  // A missing result has already failed the check above; this value lets the caller's comparison
  // go on without reading an empty optional.
  return result ? *result : ServiceCommandResult::Failed{"no result"};
}

// The script runs the program's own path and the caller's arguments through the shell, quoted
// there and then escaped for the AppleScript string.
TEST(AdminCommand, RunsThisProgramThroughOsascriptWithThePrompt) {
  FakeMac mac;
  // No file needs to exist here, since the osascript script records the command without running
  // it. The apostrophe and the blank are there to test the quoting.
  const fs::path executable = mac.root() / "Bob's Apps/X.app/Contents/MacOS/tovanel";
  auto system = mac.system(executable);
  int repaints = 0;
  const std::string identity = "/Users/ann/a \"b\" $HOME \\x.json";
  EXPECT_EQ(run_admin(*system, install_arguments(identity), true, &repaints),
            ServiceCommandResult(ServiceCommandResult::Succeeded{true}));
  EXPECT_EQ(repaints, 1);
  // Two layers show here. The shell quoting turns the apostrophe into '\'' and the AppleScript
  // escaping then doubles its backslash, giving '\\'' in the recorded text; the C++ literal needs
  // four backslashes for those two.
  const std::string quoted_executable =
      "'" + mac.root().string() + "/Bob'\\\\''s Apps/X.app/Contents/MacOS/tovanel'";
  // In the identity path the AppleScript layer puts a backslash before each double quote and
  // doubles the existing one. `$HOME` stays as it is, because the shell's single quotes keep it
  // from being expanded.
  EXPECT_EQ(mac.tools.calls(),
            (Calls{{"osascript", "-e",
                    "do shell script \"" + quoted_executable +
                        " service install --identity '/Users/ann/a \\\"b\\\" $HOME \\\\x.json'\" with prompt "
                        "\"Tovanel Remote Desktop wants to change its access at the login window.\" with "
                        "administrator privileges"}}));

  mac.tools.forget_calls();
  EXPECT_EQ(run_admin(*system, uninstall_arguments(), false, &repaints),
            ServiceCommandResult(ServiceCommandResult::Succeeded{false}));
  // Word 0 is the tool, word 1 is "-e" and word 2 the script. The quote right after "uninstall"
  // shows that no further argument follows.
  EXPECT_NE(mac.tools.calls().at(0).at(2).find("tovanel' service uninstall\" with prompt"),
            std::string::npos);
}

TEST(AdminCommand, CancelIsTheWholeCodeOtherFailuresTheirTrimmedText) {
  // Every case exits with status 1, so only the text can tell a cancel from a failure. The first
  // ends in (-128) once its line end is trimmed. The third has -1280, which merely begins with the
  // same digits, and the fourth has (-128) in the middle but ends in (1); both stay ordinary
  // failures and keep their text.
  struct Case {
    std::string err;
    std::string expected;
  } cases[] = {
      {"0:218: execution error: User canceled. (-128)\n", "Cancelled."},
      {"0:218: execution error: Error: no identity file (1)\n",
       "0:218: execution error: Error: no identity file (1)"},
      {"execution error: code -1280 (-1280)", "execution error: code -1280 (-1280)"},
      {"execution error: Error: copy (-128) failed (1)\n", "execution error: Error: copy (-128) failed (1)"},
  };
  for (const auto& c : cases) {
    FakeMac mac;
    mac.tools.answer("osascript", "", c.err, 1);
    int repaints = 0;
    EXPECT_EQ(run_admin(*mac.system(), uninstall_arguments(), false, &repaints),
              ServiceCommandResult(ServiceCommandResult::Failed{c.expected}))
        << c.err;
  }

  FakeMac missing;
  // With the tool gone nothing can be started, so there is no error output to show and the
  // system's own error text becomes the message.
  fs::remove(missing.root() / "usr/bin/osascript");
  int repaints = 0;
  EXPECT_EQ(run_admin(*missing.system(), uninstall_arguments(), false, &repaints),
            ServiceCommandResult(ServiceCommandResult::Failed{"No such file or directory"}));
}

TEST(AdminCommand, AWindowThatStoppedListeningStillGetsItsRepaint) {
  FakeMac mac;
  auto [sender, receiver] = core::make_queue<ServiceCommandResult>();
  { auto dropped = std::move(receiver); }
  int repaints = 0;
  // The receiver was moved into a block that has ended, so nobody can take the result. Sending
  // must cope with that and still reach the callback, which has run by the time this call returns.
  run_with_admin_rights(*mac.system(),
                        {std::move(sender), uninstall_arguments(), false, [&] { ++repaints; }});
  EXPECT_EQ(repaints, 1);
}

}  // namespace
