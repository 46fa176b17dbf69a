// Start at sign-in in both forms (the launchd property list of macOS, the XDG autostart entry of
// Linux) under a temporary home folder; the rest of the Linux layer: pkexec as the administrator
// prompt, xdg-open, and what Linux plainly does not have; the `service` role's answers.
#include "setup/sign_in.hpp"
#include "core/switches.hpp"
#include "fake_tools.hpp"
#include "platform/standin/linux_system.hpp"
#include "protocol/identity.hpp"
#include "setup/admin_command.hpp"
#include "setup/login_window.hpp"
#include "setup/system_settings.hpp"
#include "setup/user_files.hpp"
#include "shell/setup_roles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace tovanel;
using namespace tovanel::setup;
using namespace tovanel::shell;
using testsupport::FakeMac;
using testsupport::FakeTools;
using testsupport::read_text;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // The pointer to the name is kept, not a copy, so the name must outlive the object. The old
  // value is copied before set() runs, because changing the environment may invalidate what getenv
  // returned. A variable that was not set leaves old_ empty.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An empty old_ makes set() remove the variable again instead of leaving it as an empty string.
  // Two objects for the same variable must end in the reverse order of their making, as block
  // scope gives; otherwise the outer value would be lost.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    // No value means the variable is removed, which a reader can tell from one set to an empty
    // string. The 1 tells setenv to replace a value that is already there.
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A system that has no home folder, whatever this process's user has.
class Homeless final : public platform::System {
 public:
  // A reference to the wrapped system is kept, so that system must live longer than this object.
  explicit Homeless(platform::System& inner) : inner_(inner) {}
  core::Result<fs::path> executable_path() const override { return inner_.executable_path(); }
  fs::path install_folder() const override { return inner_.install_folder(); }
  core::Result<fs::path> login_window_agents_folder() const override {
    return inner_.login_window_agents_folder();
  }
  core::Status has(platform::Facility f) const override { return inner_.has(f); }
  core::Result<fs::path> tool(platform::Tool t) const override { return inner_.tool(t); }
  // This call and config_folder() are the two that fail here; every other call goes on to the
  // wrapped system. The error text is lower case, while the switch turns it into a sentence for
  // the user, "No home folder.", as TheErrorsAreTextsForTheUser checks.
  core::Result<platform::SignInEntry> sign_in_entry() const override { return core::Error("no home folder"); }
  core::Result<fs::path> config_folder() const override { return core::Error("no home folder"); }
  platform::AdminOutcome run_as_administrator(const fs::path& program, const std::vector<std::string>& args,
                                              std::string_view prompt) override {
    return inner_.run_as_administrator(program, args, prompt);
  }
  void open_pane(platform::Pane p) override { inner_.open_pane(p); }
  core::Status reveal(const fs::path& p) override { return inner_.reveal(p); }
  void request_screen_capture() override { inner_.request_screen_capture(); }
  bool screen_capture_allowed() override { return inner_.screen_capture_allowed(); }
  bool accessibility_allowed() override { return inner_.accessibility_allowed(); }

 private:
  platform::System& inner_;
};

// The argument goes in as it is, so a caller must pass a path that is already escaped for XML.
// Tests compare the whole file with this text, so a changed blank or key order in the written
// entry fails them too.
std::string expected_plist(const std::string& app) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>com.tovanel.remote-desktop</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>/usr/bin/open</string><string>-a</string><string>" +
         app +
         "</string><string>--args</string><string>--background</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>AssociatedBundleIdentifiers</key><string>com.tovanel.remotedesktop</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// The order of the members matters: home_dir is made first because home and home_env take their
// values from it, and it goes last, after both variables have their old values back. With
// XDG_CONFIG_HOME unset, the Linux entry falls under .config in this home, whatever the user
// running the tests has set.
class StartAtSignIn : public ::testing::Test {
 protected:
  TempDir home_dir;
  fs::path home = home_dir.path();
  ScopedEnv home_env{"HOME", home_dir.path()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(StartAtSignIn, LaunchAgentOpensTheAppsBundleWithEscapedPlace) {
  FakeMac mac;
  // The name holds XML's special characters and also a piece that already looks like an escaped
  // "less than" sign. Its ampersand must be escaped once more, or the entry would read back as a
  // different path. Both kinds of quote stay as they are, as element text allows.
  const fs::path odd_bundle = mac.root() / "A&B <x> &lt;'\".app";
  struct Case {
    fs::path executable;
    std::string location;
  } cases[] = {
      {mac.bundle / "Contents/MacOS/tovanel", mac.bundle.string()},
      {odd_bundle / "Contents/MacOS/tovanel", mac.root().string() + "/A&amp;B &lt;x&gt; &amp;lt;'\".app"},
      {mac.root() / "opt/bin/tovanel", mac.root().string() + "/opt/bin/tovanel"},  // outside any bundle
  };
  const fs::path path = home / "Library/LaunchAgents/com.tovanel.remote-desktop.plist";
  // An executable in Contents/MacOS of a bundle is written as the bundle's path; one outside any
  // bundle is written as its own path. The entry's place is the same for every case, so each turn
  // must end with the entry removed for the next to start clean.
  for (const auto& c : cases) {
    auto system = mac.system(c.executable);
    EXPECT_EQ(launch_agent_path(*system), path);
    ASSERT_TRUE(set_open_at_sign_in(*system, true));
    EXPECT_EQ(read_text(path), expected_plist(c.location));
    EXPECT_TRUE(open_at_sign_in_enabled(*system));
    ASSERT_TRUE(set_open_at_sign_in(*system, false));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(open_at_sign_in_enabled(*system));
    EXPECT_TRUE(set_open_at_sign_in(*system, false)) << "off when already off";
  }
  EXPECT_TRUE(mac.tools.calls().empty()) << "start at sign-in runs no tool";
}

TEST_F(StartAtSignIn, RefreshRewritesOnlyAnOlderEntry) {
  FakeMac mac;
  auto system = mac.system();
  const fs::path path = home / "Library/LaunchAgents/com.tovanel.remote-desktop.plist";
  // With no file there, a refresh must not switch start at sign-in on for a user who never asked
  // for it.
  refresh_launch_agent(*system);
  EXPECT_FALSE(fs::exists(path)) << "never creates the entry";

  fs::create_directories(path.parent_path());
  // The key's name marks an entry as current even when it merely stands in an XML comment, as
  // here, so the entry is not judged by its structure. This text is far from what would be written
  // today, and it still stays as it is.
  const std::string marked = "<plist><!-- AssociatedBundleIdentifiers --></plist>\n";
  std::ofstream(path) << marked;
  refresh_launch_agent(*system);
  EXPECT_EQ(read_text(path), marked);

  // Without the key's name the entry counts as older and is replaced as a whole, which also swaps
  // the old app's place for the present one.
  std::ofstream(path) << "<plist><string>/Applications/Old.app</string></plist>\n";
  refresh_launch_agent(*system);
  EXPECT_EQ(read_text(path), expected_plist(mac.bundle.string()));

  // The byte 0xff never occurs in UTF-8. The text lacks the key's name as well, so the encoding is
  // what keeps it from being rewritten as an older entry.
  const std::string not_text = "<plist>\xff</plist>";
  std::ofstream(path) << not_text;
  refresh_launch_agent(*system);
  EXPECT_EQ(read_text(path), not_text) << "an entry that is not UTF-8 text is left alone";
}

TEST_F(StartAtSignIn, TheErrorsAreTextsForTheUser) {
  FakeMac mac;
  auto system = mac.system();
  Homeless homeless(*system);
  EXPECT_EQ(launch_agent_path(homeless), std::nullopt);
  EXPECT_FALSE(open_at_sign_in_enabled(homeless));
  // Switching off fails like switching on does: with no home folder there is no place to look for
  // an entry, so the answer cannot be "already off".
  for (bool on : {true, false}) {
    auto set = set_open_at_sign_in(homeless, on);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "No home folder.");
  }
  // A refresh has no result to look at; the check is that it comes back quietly when there is no
  // place for an entry.
  refresh_launch_agent(homeless);

  // A plain file where a folder on the way should be: the entry and what is in its way are named,
  // in both forms.
  const auto linux_system = platform::make_linux_system(
      {.executable = "/usr/bin/tovanel", .install_folder = {}, .search_path = {}});
  const struct {
    platform::System& system;
    fs::path in_the_way;
  } cases[] = {{*system, home / "Library"}, {*linux_system, home / ".config/autostart"}};
  // The blocking file stands at a different depth in each case. For macOS it is Library, two
  // levels above the entry; for Linux it is autostart, the entry's own folder. The message must
  // therefore name the part of the path that is really in the way, not just the entry's parent.
  for (const auto& c : cases) {
    fs::create_directories(c.in_the_way.parent_path());
    std::ofstream(c.in_the_way) << "";
    auto blocked = set_open_at_sign_in(c.system, true);
    ASSERT_FALSE(blocked) << c.in_the_way;
    EXPECT_EQ(blocked.error().to_string(), "could not write " + launch_agent_path(c.system)->string() + ": " +
                                               c.in_the_way.string() + " is not a folder");
  }
  // An entry that cannot be removed is named too.
  fs::remove(home / ".config/autostart");
  // A folder with something in it stands at the entry's own path. Removing a single file or an
  // empty folder does not take it away, so switching off has to fail. The plain file from the loop
  // above must go first, or this folder could not be made.
  fs::create_directories(home / ".config/autostart/com.tovanel.remote-desktop.desktop/inside");
  auto stuck = set_open_at_sign_in(*linux_system, false);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(
      stuck.error().message().starts_with("could not remove " + launch_agent_path(*linux_system)->string()))
      << stuck.error().to_string();
}

// The program's path stands quoted in the Exec key, so blanks and the shell's reserved
// characters are part of it.
TEST_F(StartAtSignIn, XdgAutostartEntryInTheConfigFolder) {
  // No file is made at this path: the entry is written without the program being there. Blanks,
  // brackets, a semicolon, an ampersand and a hash sign must all reach the file unchanged inside
  // the quotes.
  const std::string executable = "/opt/odd dir (1)/to;va&nel#x";
  auto system =
      platform::make_linux_system({.executable = executable, .install_folder = {}, .search_path = {}});
  const fs::path path = home / ".config/autostart/com.tovanel.remote-desktop.desktop";
  EXPECT_EQ(launch_agent_path(*system), path);
  ASSERT_TRUE(set_open_at_sign_in(*system, true));
  EXPECT_EQ(read_text(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tovanel Remote Desktop\n"
            "Exec=\"/opt/odd dir (1)/to;va&nel#x\" --background\n");
  EXPECT_TRUE(open_at_sign_in_enabled(*system));
  // A desktop entry has no older form to refresh.
  std::ofstream(path) << "[Desktop Entry]\nExec=elsewhere\n";
  refresh_launch_agent(*system);
  EXPECT_EQ(read_text(path), "[Desktop Entry]\nExec=elsewhere\n");
  ASSERT_TRUE(set_open_at_sign_in(*system, false));
  EXPECT_FALSE(open_at_sign_in_enabled(*system));

  {
    // An absolute XDG_CONFIG_HOME is the config folder itself, so no .config part appears in the
    // path. The system object was made before the variable changed and still gives the new place,
    // so the environment is read at each call. The block's end unsets the variable again.
    ScopedEnv config("XDG_CONFIG_HOME", (home / "conf").string());
    EXPECT_EQ(launch_agent_path(*system), home / "conf/autostart/com.tovanel.remote-desktop.desktop");
  }
  ScopedEnv relative("XDG_CONFIG_HOME", "conf");
  EXPECT_EQ(launch_agent_path(*system), path) << "a relative XDG_CONFIG_HOME does not count";
}

// What the desktop's autostart readers would refuse in the Exec key is refused here, with the
// reason, and nothing is written.
TEST_F(StartAtSignIn, AProgramPathTheDesktopCannotRunIsAnError) {
  // The reason is the tail of the message, between the last colon and the full stop. It shows the
  // refused character in double quotes, and a double quote or backslash gets a backslash before it
  // there: for /opt/a\b/tovanel the text reads: it holds "\\".
  struct Case {
    std::string executable;
    std::string why;  // empty: taken
  } cases[] = {
      {"/usr/bin/tovanel", ""},
      {"/home/ann/my apps/tovanel", ""},
      {"/opt/100%/tovanel", "it holds \"%\""},
      {"/opt/\"q\"/tovanel", "it holds \"\\\"\""},
      {"/opt/ann's/tovanel", "it holds \"'\""},
      {"/opt/$x/tovanel", "it holds \"$\""},
      {"/opt/`x`/tovanel", "it holds \"`\""},
      {"/opt/a\\b/tovanel", "it holds \"\\\\\""},
      {"/opt/a=b/tovanel", "it holds \"=\""},
      {"/opt/a\nb/tovanel", "it holds a control character"},
      {"/opt/\xff/tovanel", "it is not valid UTF-8 text"},
  };
  const fs::path path = home / ".config/autostart/com.tovanel.remote-desktop.desktop";
  for (const auto& c : cases) {
    auto system =
        platform::make_linux_system({.executable = c.executable, .install_folder = {}, .search_path = {}});
    auto on = set_open_at_sign_in(*system, true);
    // The check on its own and the switch must agree on every path; if they drifted apart, a
    // caller asking the check first would be told something other than what the switch then does.
    EXPECT_EQ(check_exec_path(c.executable).ok(), c.why.empty()) << c.executable;
    if (c.why.empty()) {
      EXPECT_TRUE(on) << c.executable;
      EXPECT_TRUE(open_at_sign_in_enabled(*system));
      // The refused cases expect no file at the entry's place, so an accepted case has to take its
      // entry away before the next turn.
      ASSERT_TRUE(set_open_at_sign_in(*system, false));
      continue;
    }
    ASSERT_FALSE(on) << c.executable;
    // The start and the end of the message are compared, but not how the path between them is
    // shown, since some of these paths hold a line break or a byte that is not text.
    EXPECT_TRUE(on.error().message().starts_with("The app's location \""));
    EXPECT_TRUE(on.error().message().ends_with(
        " cannot go into the entry that opens it when you sign in: " + c.why + "."))
        << on.error().message();
    EXPECT_FALSE(fs::exists(path)) << c.executable;
    EXPECT_FALSE(open_at_sign_in_enabled(*system));
  }
}

// Whatever stands at the entry's place is replaced, never written through or waited on, and the
// entry is readable by the desktop but writable by its owner only, whatever the umask.
TEST_F(StartAtSignIn, TheEntryIsWrittenAsAFileOfOurOwn) {
  auto system = platform::make_linux_system(
      {.executable = "/usr/bin/tovanel", .install_folder = {}, .search_path = {}});
  const fs::path folder = home / ".config/autostart";
  const fs::path path = folder / "com.tovanel.remote-desktop.desktop";
  // With a mask of 0 nothing is taken off the modes asked for, so 0644 and 0700 below are what the
  // code itself chose. A file or folder made with the usual 0666 or 0777 would show up here,
  // though a common mask of 022 would hide the file's.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(set_open_at_sign_in(*system, true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and keeps the permissions together with the
  // set-user-ID, set-group-ID and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder made for the entry is its owner's";
  ::umask(old_mask);

  const fs::path target = home / "target";
  // The text behind the link shows whether the entry was written through it: it must stay as it is
  // while the link itself gives way to a regular file.
  std::ofstream(target) << "someone else's\n";
  fs::remove(path);
  fs::create_symlink(target, path);
  ASSERT_TRUE(set_open_at_sign_in(*system, true));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_text(target), "someone else's\n");

  fs::remove(path);
  // Opening a named pipe for reading normally waits until something opens it for writing, and
  // nothing here does. A status check that opened the entry in the plain way would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_FALSE(open_at_sign_in_enabled(*system)) << "a pipe is no entry, and reading it does not wait";
  ASSERT_TRUE(set_open_at_sign_in(*system, true));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(open_at_sign_in_enabled(*system));
  // The one item counted is the entry. A helper file written beside it and not renamed or removed
  // would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// An entry that is there but switched off, as the desktop's own settings do it, reads as off.
TEST_F(StartAtSignIn, AnEntrySwitchedOffReadsAsOff) {
  auto system = platform::make_linux_system(
      {.executable = "/usr/bin/tovanel", .install_folder = {}, .search_path = {}});
  const fs::path path = home / ".config/autostart/com.tovanel.remote-desktop.desktop";
  // The extra text goes at the end of a freshly written entry, whose one group is [Desktop Entry],
  // so a bare key belongs to that group. The last case opens a group of its own first, and its
  // Hidden key then says nothing about the entry.
  struct Case {
    std::string extra;
    bool on;
  } cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},  // another group's key
  };
  for (const auto& c : cases) {
    // Switching on writes the entry anew each turn, which drops the previous case's extra line.
    // Without that, the Hidden=true of an earlier case would still be there when Hidden=false is
    // tried.
    ASSERT_TRUE(set_open_at_sign_in(*system, true));
    std::ofstream(path, std::ios::app) << c.extra;
    EXPECT_EQ(open_at_sign_in_enabled(*system), c.on) << c.extra;
  }
}

// The tools are fake programs in a temporary folder that record how they are called, so a test can
// check what was run and also that nothing was. They are made after dir and take its path, and
// program is built from bin, so the members must keep this order.
class LinuxLayer : public ::testing::Test {
 protected:
  TempDir dir;
  FakeTools tools{dir.path()};
  fs::path bin = fs::path(dir.path()) / "bin";

  fs::path program = bin / "tovanel";

  // The search path begins with a relative folder name, and tools must still be found in bin after
  // it. The place of pkexec is set apart from the search path.
  std::unique_ptr<platform::System> system(const fs::path& executable) {
    return platform::make_linux_system({.executable = executable,
                                        .install_folder = fs::path(dir.path()) / "var",
                                        .search_path = "relative:" + bin.string(),
                                        .pkexec = bin / "pkexec"});
  }
  std::unique_ptr<platform::System> system() { return system(program); }
  // The result comes through a queue, and try_receive does not wait. The administrator step must
  // therefore have sent its answer before it returns; if it has not, the made-up "no result"
  // failure makes the comparison in the test fail.
  ServiceCommandResult admin(platform::System& system, const std::vector<std::string>& arguments) {
    auto [sender, receiver] = core::make_queue<ServiceCommandResult>();
    run_with_admin_rights(system, {std::move(sender), arguments, true, {}});
    return receiver.try_receive().value_or(ServiceCommandResult::Failed{"no result"});
  }
};

// pkexec runs the program itself: its 126 is a dismissed dialog, and what cannot be run at all
// (pkexec, or the program) says so before any prompt shows.
TEST_F(LinuxLayer, TheAdministratorStepIsTheSystemsPkexec) {
  using Failed = ServiceCommandResult::Failed;
  // The program is put in place first, so the failure that follows can come from nothing but the
  // absent pkexec.
  tools.add("tovanel", "bin/tovanel");
  auto linux_system = system();
  EXPECT_EQ(admin(*linux_system, uninstall_arguments()),
            ServiceCommandResult(Failed{"This system has no administrator prompt: " +
                                        (bin / "pkexec").string() + " is not installed."}));

  // One on the search path does not count.
  tools.add("pkexec", "elsewhere/pkexec");
  auto searching = platform::make_linux_system({.executable = program,
                                                .search_path = (fs::path(dir.path()) / "elsewhere").string(),
                                                .pkexec = bin / "pkexec"});
  EXPECT_FALSE(
      std::holds_alternative<ServiceCommandResult::Succeeded>(admin(*searching, uninstall_arguments())));
  // The fakes record each call, so an empty list shows that the copy under "elsewhere" was found
  // by nobody, not merely that it failed.
  EXPECT_TRUE(tools.calls().empty());

  tools.add("pkexec", "bin/pkexec");
  // Status 126 reads as "Cancelled." whatever pkexec wrote. Any other failure shown here passes on
  // the error output without its closing line break, and when that is empty the status number
  // takes its place: 127 with no text gives "The administrator command ended with status 127."
  struct Case {
    int status;
    std::string err;
    ServiceCommandResult expected;
  } cases[] = {
      {0, "", ServiceCommandResult::Succeeded{true}},
      {126, "Error executing command as another user: Request dismissed\n", Failed{"Cancelled."}},
      {1, "Error: unknown service action\n", Failed{"Error: unknown service action"}},
      {127, "Error executing command as another user: Not authorized\n",
       Failed{"Error executing command as another user: Not authorized"}},
      {127, "", Failed{"The administrator command ended with status 127."}},
  };
  for (const auto& c : cases) {
    tools.answer("pkexec", "", c.err, c.status);
    EXPECT_EQ(admin(*linux_system, uninstall_arguments()), c.expected) << c.status;
  }
  EXPECT_EQ(tools.calls().back(),
            (std::vector<std::string>{"pkexec", program.string(), "service", "uninstall"}));

  // The record is emptied so that the check at the end covers just the two attempts below, with a
  // program that may not be run and with one that does not exist. pkexec is in place for both.
  tools.forget_calls();
  // All three execute bits go, since root may run a file as long as one of them is set.
  fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  EXPECT_EQ(admin(*linux_system, uninstall_arguments()),
            ServiceCommandResult(Failed{"Cannot run " + program.string() + ": Permission denied."}));
  auto gone = system(bin / "gone");
  EXPECT_EQ(
      admin(*gone, uninstall_arguments()),
      ServiceCommandResult(Failed{"Cannot run " + (bin / "gone").string() + ": No such file or directory."}));
  EXPECT_TRUE(tools.calls().empty()) << "no prompt for a program that cannot run";
}

// Through a pkexec that runs what it is given, the program gets its arguments as they are: a
// quote in the program's path and an identity path with blanks, quotes and a dollar sign each
// arrive as one word, never interpreted.
TEST_F(LinuxLayer, EveryPathStaysOneWord) {
  testsupport::write_script(bin / "pkexec", "exec \"$@\"\n");
  // The fake is recorded as "program" and lies in a folder whose name has a blank and a single
  // quote, so a command line put together as text would break at its very first word.
  tools.add("program", "it's here/tovanel");
  auto linux_system = system(fs::path(dir.path()) / "it's here/tovanel");
  // If a shell read the words again, the blanks would split this path, the quotes would vanish and
  // $HOME would be replaced. The recorded call must hold the very same string.
  const std::string identity = "/home/ann/my \"id\" $HOME 'x'.json";
  EXPECT_EQ(admin(*linux_system, install_arguments(identity)),
            ServiceCommandResult(ServiceCommandResult::Succeeded{true}));
  EXPECT_EQ(tools.calls(), (Calls{{"program", "service", "install", "--identity", identity}}));
}

// The kernel's link to a running program whose file an upgrade replaced reads its old path and
// " (deleted)": the program is the file now installed there, and with none, the steps that name
// the program fail instead of writing a path that does not exist.
TEST_F(LinuxLayer, TheProgramPathAfterItsFileWasReplaced) {
  const fs::path d = dir.path();
  std::ofstream(d / "tovanel") << "new";
  std::ofstream(d / "odd (deleted)") << "a file named so";
  // The target is the text of the link, and no expected path means an error. A path that exists as
  // it stands is taken first, so a file truly named "odd (deleted)" keeps its full name; the
  // ending is cut off when that path is not there, which turns "tovanel (deleted)" into the new
  // tovanel.
  struct Case {
    std::string target;
    std::optional<fs::path> expected;
  } cases[] = {
      {(d / "tovanel").string(), d / "tovanel"},
      {(d / "tovanel").string() + " (deleted)", d / "tovanel"},
      {(d / "odd (deleted)").string(), d / "odd (deleted)"},
      {(d / "gone").string() + " (deleted)", std::nullopt},
  };
  for (const auto& c : cases) {
    // create_symlink fails when the name is taken, so the previous link goes first. Removing a
    // link leaves the file it points to alone.
    fs::remove(d / "exe");
    fs::create_symlink(c.target, d / "exe");
    auto path = platform::program_path_from_link(d / "exe");
    if (c.expected) {
      // On failure the error's text stands in for the path, so the failed comparison prints the
      // reason instead of reading a value that is not there.
      EXPECT_EQ(path.ok() ? *path : fs::path(path.error().message()), *c.expected) << c.target;
    } else {
      ASSERT_FALSE(path) << c.target;
      // The message names the file as the user knows it, without the ending that the kernel added
      // to the link.
      EXPECT_EQ(path.error().message(), "This program's file " + (d / "gone").string() +
                                            " was removed while it ran; start the program again once it is "
                                            "installed.");
    }
  }

  // The last case stands: turning start at sign-in on and the administrator step both fail.
  ScopedEnv config("XDG_CONFIG_HOME", (d / "config").string());
  // The executable is left empty, so the system finds its own path through self_link, which still
  // points to the file that is gone.
  auto replaced = platform::make_linux_system({.executable = {},
                                               .install_folder = {},
                                               .search_path = {},
                                               .pkexec = bin / "pkexec",
                                               .self_link = d / "exe"});
  auto on = set_open_at_sign_in(*replaced, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("Cannot find the app's own location. This program's file "))
      << on.error().message();
  EXPECT_FALSE(open_at_sign_in_enabled(*replaced));
  // Not even the folder is made: the program's place has to be known before anything is written.
  EXPECT_FALSE(fs::exists(d / "config/autostart"));
  // pkexec is installed for this step, so the failure has to come from the missing program, and
  // the empty call list shows that no prompt came up first.
  tools.add("pkexec", "bin/pkexec");
  const auto admin_result = admin(*replaced, uninstall_arguments());
  ASSERT_TRUE(std::holds_alternative<ServiceCommandResult::Failed>(admin_result));
  EXPECT_NE(std::get<ServiceCommandResult::Failed>(admin_result).text.find("was removed while it ran"),
            std::string::npos);
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(LinuxLayer, WhatLinuxDoesNotHaveIsSaidPlainly) {
  auto linux_system = system();
  const std::string no_login_window =
      "This system has no login-window session, so the login-window helper is not available here.";
  auto plist = login_window_plist_path(*linux_system);
  ASSERT_FALSE(plist);
  EXPECT_EQ(plist.error().message(), no_login_window);
  auto install = install_login_window_helper(*linux_system, "/etc/hostname");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), no_login_window);
  // Removing the helper reports nothing, so the status asked afterwards is what can be checked:
  // with no helper possible here, it reads as not installed.
  uninstall_login_window_helper(*linux_system);
  EXPECT_FALSE(login_window_helper_status(*linux_system));

  // A facility that is absent is an error whose message is the sentence meant for the user, so
  // these texts are compared in full where they are short.
  EXPECT_EQ(linux_system->has(platform::Facility::auto_login).error().message(),
            "This system has no automatic login that Tovanel Remote Desktop can read.");
  EXPECT_EQ(linux_system->has(platform::Facility::filevault).error().message(),
            "This system has no FileVault.");
  // Nothing asks for the two permissions on X11: what the Settings page and Home say instead.
  EXPECT_TRUE(
      linux_system->has(platform::Facility::screen_permission)
          .error()
          .message()
          .starts_with("Nothing to allow here: X11 lets every program in the session see the screen."));
  EXPECT_EQ(linux_system->has(platform::Facility::input_permission).error().message(),
            "Nothing to allow here: X11 lets every program in the session click and type.");
  EXPECT_EQ(auto_login_status(*linux_system), AutoLoginStatus{});
  EXPECT_EQ(linux_system->tool(platform::Tool::ditto).error().message(), "This system has no ditto tool.");
  // Having no permission to ask for is not the same as being refused: has() gives an error for
  // both permissions above, yet both count as allowed here.
  EXPECT_TRUE(linux_system->screen_capture_allowed());
  EXPECT_TRUE(linux_system->accessibility_allowed());
  // With the real configuration the program finds itself through the kernel's link, here the test
  // program.
  EXPECT_EQ(fs::read_symlink("/proc/self/exe"),
            *platform::make_linux_system(platform::linux_system_config())->executable_path());

  // Revealing a file opens its folder where xdg-open exists, and says why not where it does not;
  // the panes have no counterpart here and open nothing.
  const auto missing = linux_system->reveal("/home/ann/Downloads/a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "xdg-open is not installed");
  tools.add("xdg-open", "bin/xdg-open");
  EXPECT_TRUE(linux_system->reveal("/home/ann/Downloads/a.txt"));
  // xdg-open's status says when no program could open the folder.
  tools.answer("xdg-open", "", "xdg-open: no method available for opening '/home/ann/Downloads'\n", 3);
  // The error gives xdg-open's status and leaves out the text it wrote.
  const auto unopened = linux_system->reveal("/home/ann/Downloads/a.txt");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message(), "xdg-open ended with status 3");
  tools.answer("xdg-open", "", "", 0);
  open_accessibility_and_reveal_app(*linux_system);
  open_screen_recording_pane(*linux_system);
  open_users_groups_pane(*linux_system);
  // The first attempt left no call, since xdg-open was not there yet. The next two, one good and
  // one failing, opened the file's folder. The third call comes from
  // open_accessibility_and_reveal_app, which opens the install folder, while the panes add nothing
  // to the list.
  EXPECT_EQ(tools.calls(), (Calls{{"xdg-open", "/home/ann/Downloads"},
                                  {"xdg-open", "/home/ann/Downloads"},
                                  {"xdg-open", (fs::path(dir.path()) / "var").string()}}));
}

// A computer that ran an earlier build keeps its ID, lasting password and recent computers: the
// files move once from where a Mac keeps them to the XDG folder, with their modes, and a file
// already in the new place is never replaced.
TEST_F(LinuxLayer, FilesOfEarlierBuildsMoveOnceIntoTheConfigFolder) {
  const fs::path home = fs::path(dir.path()) / "home";
  const fs::path earlier = home / EARLIER_USER_FOLDER;
  const fs::path config = home / ".config/tovanel";
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home_env("HOME", home.string());
  // If this variable were inherited it could name a host file elsewhere, and user_host_file()
  // below would not answer with the one in the config folder.
  ScopedEnv file_env(protocol::host_file_env, std::nullopt);
  fs::create_directories(earlier);
  std::ofstream(earlier / "settings.json") << R"({"server": "ws://old:1"})";
  std::ofstream(earlier / "remote-desktop-host.json") << R"({"id": "123456789"})";
  // The host file is readable by its owner alone, and the move must keep it so; a copy made with
  // default modes could open it to other users.
  fs::permissions(earlier / "remote-desktop-host.json", fs::perms::owner_read | fs::perms::owner_write);
  auto linux_system = system();

  move_earlier_user_files(*linux_system, home);
  EXPECT_EQ(read_text(config / "settings.json"), R"({"server": "ws://old:1"})");
  EXPECT_EQ(read_text(config / "remote-desktop-host.json"), R"({"id": "123456789"})");
  EXPECT_EQ(fs::status(config / "remote-desktop-host.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(earlier / "settings.json"));
  EXPECT_FALSE(fs::exists(earlier / "remote-desktop-host.json"));
  EXPECT_EQ(user_host_file(*linux_system), config / "remote-desktop-host.json");

  // Once moved, an old file that turns up again stays where it is.
  std::ofstream(earlier / "settings.json") << R"({"server": "ws://older:2"})";
  move_earlier_user_files(*linux_system, home);
  EXPECT_EQ(read_text(config / "settings.json"), R"({"server": "ws://old:1"})");
  EXPECT_TRUE(fs::exists(earlier / "settings.json"));
}

// The role prints its answer, so the return value is the captured standard output and the status
// comes back through the pointer. The runtime stays empty: the service role must do its work
// without one. The context refers to cli and runtime, which therefore have to outlive the call.
std::string run_service(platform::System& system, command::Service args, core::Status* result) {
  Cli cli;
  cli.command = std::move(args);
  std::unique_ptr<core::Runtime> runtime;
  RoleContext context{cli, runtime, system, "/tmp", "", "", true};
  ::testing::internal::CaptureStdout();
  *result = run_service_role(context);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ServiceRole, ActionsOnTheMacToolsAndOnLinux) {
  // The actions below share this one fake Mac and build on each other: status reads "installed"
  // because the install before it succeeded, and uninstall then takes that away.
  FakeMac mac;
  auto system = mac.system();
  core::Status result;
  EXPECT_EQ(run_service(*system, {"status", {}}, &result), "SERVICE not installed\n");
  EXPECT_TRUE(result);
  EXPECT_EQ(run_service(*system, {"install", mac.identity}, &result), "");
  EXPECT_TRUE(result);
  EXPECT_EQ(run_service(*system, {"status", {}}, &result), "SERVICE installed\n");
  // Action words are matched with their case, so "Status" is an unknown action. It prints nothing
  // and fails, where the same word in lower case has just been answered.
  EXPECT_EQ(run_service(*system, {"Status", {}}, &result), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unknown service action");
  EXPECT_EQ(run_service(*system, {"uninstall", {}}, &result), "");
  EXPECT_TRUE(result);
  EXPECT_FALSE(login_window_helper_status(*system));

  // Without --identity the user's own identity file is installed; without any, the role says so.
  {
    // Both variables steer which identity file is the user's own. With the first unset, the lookup
    // goes by HOME, which points into the fake Mac instead of the real user's folder.
    ScopedEnv file(protocol::host_file_env, std::nullopt);
    ScopedEnv home("HOME", (mac.root() / "Users/ann").string());
    run_service(*system, {"install", {}}, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(read_text(mac.install_folder() / "remote-desktop-host.json"), read_text(mac.identity));
  }

  auto linux_system = platform::make_linux_system({});
  run_service(*linux_system, {"install", {}}, &result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "This system has no login-window session, so the login-window helper is not available here.");
  Cli cli;
  cli.command = command::Agent{};
  std::unique_ptr<core::Runtime> runtime;
  RoleContext context{cli, runtime, *linux_system, "/tmp", "", "", true};
  // The agent role must be turned away with the same sentence as the install just above, so its
  // error is compared with the one still held in result.
  auto agent = start_login_window_host(context);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), result.error().message());
  EXPECT_FALSE(core::LOGIN_WINDOW_AGENT.load()) << "nothing is switched where the helper cannot run";
}

}  // namespace
