// Start at sign-in as a user meets it: access any time is turned on in a window that was started
// with --server (its logic on real hosting, against the test signalling server), then the program
// is started from the start-at-sign-in entry's Exec line as the desktop starts it, with no server
// given, on a private X server. It comes up online at the same server under the same ID.
#include "harness.hpp"
#include "platform/standin/linux_system.hpp"
#include "protocol/identity.hpp"
#include "setup/user_files.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "ui/password_dialog.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace std::chrono_literals;
using namespace tovanel;
using namespace tovanel::testsupport;
using namespace tovanel::uitest;
namespace fs = std::filesystem;

namespace {

// The Exec key of a desktop entry's [Desktop Entry] group, as the desktop splits it into the
// program and its arguments: words separated by blanks; a word in double quotes is taken whole,
// with \", \`, \$ and \\ standing for the character after the backslash.
std::vector<std::string> exec_words(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line, group;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) group = line;
    if (group == "[Desktop Entry]" && line.starts_with("Exec=")) break;
    line.clear();
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (std::size_t i = line.find('=') + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST(StartAtSignIn, TheWindowTheEntryOpensReachesTheSameServerUnderTheSameId) {
  TempDir dir;
  const fs::path home = fs::path(dir.path()) / "home";
  const fs::path config = fs::path(dir.path()) / "config";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const char* name : {"TOVANEL_HOST_FILE", "TOVANEL_SERVER", "TOVANEL_LOG", "TOVANEL_WINDOW_SIZE"})
    ::unsetenv(name);
  ChildProcess::Options quiet;
  quiet.quiet_stderr = true;
  TestServer server({"--port", "0"}, quiet);

  // The window's logic as start-up builds it: this user's identity file and settings.
  platform::LinuxSystemConfig linux_config = platform::linux_system_config();
  linux_config.executable = fs::canonical(built_program("src/shell/tovanel"));
  const auto system = platform::make_linux_system(linux_config);
  protocol::use_host_file(setup::user_host_file(*system));
  std::string id;
  {
    Toolkit toolkit;
    auto runtime = std::make_unique<core::Runtime>();
    core::Runtime& on = *runtime;
    auto app = ui::make_app(
        std::move(runtime), ui::runtime_starters(on),
        ui::WindowStart{server.url(), std::nullopt, std::nullopt, system.get(), nullptr}, [] {},
        *system->config_folder() / "settings.json");
    toolkit.build_fonts();
    ASSERT_TRUE(eventually([&] {
      const auto link = app->host->status().link;
      const auto* ready = std::get_if<session::ServerLinkState::Ready>(&link);
      if (ready) id = ready->id;
      return ready != nullptr;
    })) << "the window's hosting did not come online";
    app->new_password = app->password_again = "signed in secret";
    ui::save_lasting_password(*app, false);
    ASSERT_TRUE(app->setup_message);
    EXPECT_EQ(app->setup_message->text, "Password set. " + std::string(ui::OPENS_AT_SIGN_IN_NOW));
  }

  const fs::path entry = config / "autostart/com.tovanel.remote-desktop.desktop";
  const std::vector<std::string> words = exec_words(read_file(entry));
  ASSERT_EQ(words.size(), 2u) << read_file(entry);
  EXPECT_EQ(words[0], fs::canonical(built_program("src/shell/tovanel")).string());
  EXPECT_EQ(words[1], "--background");

  XvfbServer x(1280, 800);
  ChildProcess::Options options;
  options.env = program_env();
  options.env["DISPLAY"] = x.display();
  options.stderr_path = dir.path() + "/signed-in.log";
  ChildProcess signed_in = ChildProcess::start(words, options);
  EXPECT_TRUE(eventually([&] {
    return read_file(options.stderr_path).find("online with ID ") != std::string::npos;
  })) << read_file(options.stderr_path);
  EXPECT_NE(read_file(options.stderr_path).find("online with ID " + id + "\n"), std::string::npos)
      << read_file(options.stderr_path);
}

}  // namespace
