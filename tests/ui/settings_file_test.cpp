// The window's settings file: what reads as what, the exact text it is written as, the server
// the window chooses from it, and a write that never leaves half a file.
#include "ui/settings_file.hpp"
#include "core/home.hpp"
#include "platform/system.hpp"
#include "protocol/identity.hpp"
#include "session/signal.hpp"
#include "setup/user_files.hpp"
#include "support/process.hpp"
#include "ui/app.hpp"
#include "ui/recent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tovanel::ui;
namespace fs = std::filesystem;

namespace {

// Reads in binary so the bytes can be compared exactly with settings_text(). A file that cannot be
// opened gives an empty string, so the comparison fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file, so the text is there for whatever reads it next.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const Settings DEFAULTS{};

}  // namespace

TEST(SettingsFile, ReadsEntriesWithTheirDefaultsAndRefusesAnyBadEntryWhole) {
  // Unknown keys are skipped at both levels ("extra", "x") and key order is free. A recent entry
  // needs both id and name, while os, last and renamed fall back to "", 0 and false. A null server
  // reads as no server, but "" stays an empty string, a difference choose_server() depends on.
  // Duplicate keys, a negative or fractional last, trailing commas and text after the object each
  // refuse everything.
  struct Case {
    const char* text;
    std::optional<Settings> expected;  // none: the file counts as absent
  } cases[] = {
      {R"({"server": null, "name": "Ann", "recent": []})", Settings{std::nullopt, "Ann", {}}},
      {R"({"server": ""})", Settings{std::string(), "", {}}},
      {"  \n{}\n \t", DEFAULTS},
      {R"({"recent": [{"id": "123456789", "name": "Studio"}]})",
       Settings{std::nullopt, "", {RecentPc{"123456789", "Studio", "", 0, false}}}},
      {R"({"extra": 1, "recent": [{"name": "A", "id": "1", "os": "linux", "last": 5, "renamed": true, "x": {}}]})",
       Settings{std::nullopt, "", {RecentPc{"1", "A", "linux", 5, true}}}},
      {R"({"recent": [{"name": "Studio"}]})", std::nullopt},
      {R"({"recent": [{"id": "1"}]})", std::nullopt},
      {R"({"name": "a", "name": "b"})", std::nullopt},
      {R"({"recent": [{"id": "1", "name": "A", "last": -1}]})", std::nullopt},
      {R"({"recent": [{"id": "1", "name": "A", "last": 1.5}]})", std::nullopt},
      {R"({"recent": [{"id": "1", "name": "A"},]})", std::nullopt},
      {R"({"name": "a"} x)", std::nullopt},
      {R"("server")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_settings(c.text);
    if (!c.expected) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    // Must be an ASSERT: the next line dereferences the result, which holds no value when reading
    // failed.
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, *c.expected) << c.text;
  }
}

TEST(SettingsFile, IsWrittenAsPrettyJsonAndReadsBackTheSame) {
  EXPECT_EQ(settings_text(Settings{std::string("wss://a.example"), "", {}}),
            "{\n  \"server\": \"wss://a.example\",\n  \"name\": \"\",\n  \"recent\": []\n}");
  const Settings full{
      std::string("ws://b"), "Ann \"A\"", {RecentPc{"123456789", "Studio\n", "macos", 1700000000, true}}};
  const std::string text = settings_text(full);
  EXPECT_EQ(
      text,
      "{\n  \"server\": \"ws://b\",\n  \"name\": \"Ann \\\"A\\\"\",\n  \"recent\": [\n    {\n      \"id\": "
      "\"123456789\",\n      \"name\": \"Studio\\n\",\n      \"os\": \"macos\",\n      \"last\": "
      "1700000000,\n"
      "      \"renamed\": true\n    }\n  ]\n}");
  // The quotes in the name and the newline in the computer's name must survive both escaping and
  // parsing.
  EXPECT_EQ(read_settings(text).value(), full);
}

TEST(SettingsFile, StoringReplacesTheFileWholeAndLeavesNothingBeside) {
  tovanel::testsupport::TempDir dir;
  // Neither "a" nor "b" exists yet, so the first store also has to create the parent folders.
  const fs::path file = fs::path(dir.path()) / "a" / "b" / "settings.json";
  const Settings first{std::string("ws://one"), "One", {}};
  ASSERT_TRUE(store_settings(file, first));
  EXPECT_EQ(load_settings(file), first);
  const Settings second{std::string("ws://two"), "Two", {RecentPc{"1", "x", "", 0, false}}};
  ASSERT_TRUE(store_settings(file, second));
  EXPECT_EQ(read_file(file), settings_text(second));
  // Counts the folder's entries after two stores. A temporary file left behind would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A place where no file can be made: an error, and nothing written anywhere.
  EXPECT_FALSE(store_settings(file / "inside-a-file.json", first));
  EXPECT_EQ(read_file(file), settings_text(second));
}

TEST(SettingsFile, AFolderThatCannotBeWrittenKeepsTheFileThatWasThere) {
  tovanel::testsupport::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "settings.json";
  const Settings kept{std::string("ws://kept"), "Kept", {}};
  ASSERT_TRUE(store_settings(file, kept));
  // Mode 0500 forbids new entries in the folder but leaves the existing file itself writable.
  // Overwriting in place would therefore still succeed, so the expected failure also shows that
  // the new text goes through a new file.
  chmod(dir.path().c_str(), 0500);
  // Root can write whatever the mode says, so ask the system whether the restriction took effect.
  const bool modes_apply = ::access(dir.path().c_str(), W_OK) != 0;
  if (modes_apply) {
    // EXPECT rather than ASSERT, because an early return would skip the chmod that makes the
    // folder writable again.
    EXPECT_FALSE(store_settings(file, Settings{std::string("ws://new"), "New", {}}));
    EXPECT_EQ(load_settings(file), kept);
  }
  // Restored before the skip, since GTEST_SKIP returns from the test at once.
  chmod(dir.path().c_str(), 0700);
  if (!modes_apply) GTEST_SKIP() << "running with rights that ignore file modes";
}

TEST(SettingsFile, MissingOrUnreadableFilesGiveTheDefaults) {
  tovanel::testsupport::TempDir dir;
  EXPECT_EQ(load_settings(std::nullopt), DEFAULTS);
  EXPECT_EQ(load_settings(fs::path(dir.path()) / "none.json"), DEFAULTS);
  const fs::path bad = fs::path(dir.path()) / "bad.json";
  // The recent entry has no name, so the valid "name": "x" is dropped with it and the defaults
  // come back whole.
  write_file(bad, R"({"name": "x", "recent": [{"id": "1"}]})");
  EXPECT_EQ(load_settings(bad), DEFAULTS);
  EXPECT_EQ(load_settings(fs::path(dir.path())), DEFAULTS);  // a folder, not a file
}

// Under the XDG configuration folder, beside the host identity file.
TEST(SettingsFile, PathIsBesideTheHostIdentityInTheConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const char* file = std::getenv("TOVANEL_HOST_FILE");
  const std::optional<std::string> saved_file = file ? std::optional<std::string>(file) : std::nullopt;
  ::unsetenv("TOVANEL_HOST_FILE");
  tovanel::testsupport::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(settings_path(), fs::path(dir.path()) / "tovanel/settings.json");
  EXPECT_EQ(tovanel::setup::user_host_file(tovanel::platform::this_system()),
            fs::path(dir.path()) / "tovanel/remote-desktop-host.json");
  ::unsetenv("XDG_CONFIG_HOME");
  const auto home = tovanel::core::home_folder();
  ASSERT_TRUE(home);
  // With XDG_CONFIG_HOME unset, the path falls back to .config in the home folder.
  EXPECT_EQ(settings_path(), *home / ".config/tovanel/settings.json");
  // If the variable was not set at the start, nothing is needed here: it is already unset.
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  if (saved_file) ::setenv("TOVANEL_HOST_FILE", saved_file->c_str(), 1);
}

TEST(ServerChoice, OverrideThenSavedUnlessTheOldBuiltInThenTheBuiltIn) {
  const std::string built_in = tovanel::session::default_server_url();
  EXPECT_EQ(choose_server(std::string("ws://cli"), std::string("ws://saved")), "ws://cli");
  EXPECT_EQ(choose_server(std::nullopt, std::string("ws://saved")), "ws://saved");
  // A saved empty string counts as a choice and is returned as it is; only a missing value falls
  // through to the built-in server.
  EXPECT_EQ(choose_server(std::nullopt, std::string()), "");
  EXPECT_EQ(choose_server(std::nullopt, std::string(OLD_BUILT_IN_SERVER)), built_in);
  EXPECT_EQ(choose_server(std::nullopt, std::nullopt), built_in);
  // The check against the old server uses the constant itself, so it would pass with other text
  // too. Pinning the length catches an edit that changes it.
  EXPECT_EQ(OLD_BUILT_IN_SERVER.size(), 23u);
}

TEST(RecentComputers, NewestFirstOnePerIdAtMostTenAndAUsersNameKept) {
  std::vector<RecentPc> list;
  // Ids 100 to 110 arrive with times 0 to 10, one more than the list holds, so 100 drops off the
  // end. No name is given, so each entry is named after its system, "Linux".
  for (int i = 0; i < 11; ++i) remember_recent(list, std::to_string(100 + i), std::nullopt, "linux", i);
  ASSERT_EQ(list.size(), MAX_RECENT);
  EXPECT_EQ(list.front().id, "110");
  EXPECT_EQ(list.back().id, "101");
  EXPECT_EQ(list.front().name, "Linux");

  // The list runs 110, 109, 108, 107, so this is the entry for 107.
  list[3].name = "Mine";
  list[3].renamed = true;
  // Taken as a copy because the next call reorders the list, after which index 3 is another
  // computer.
  const std::string renamed = list[3].id;
  // The entry moves to the front with the new system and time, but renamed keeps "Mine" over the
  // name passed in.
  remember_recent(list, renamed, std::string("Their name"), "windows", 99);
  EXPECT_EQ(list.size(), MAX_RECENT);
  EXPECT_EQ(list.front(), (RecentPc{renamed, "Mine", "windows", 99, true}));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const RecentPc& pc) { return pc.id == renamed; }), 1);

  // 105 is listed but was not renamed, so the name passed in replaces "Linux". The unknown system
  // is stored unchanged, and only its label falls back to "Computer".
  remember_recent(list, "105", std::string("Studio"), "beos", 100);
  EXPECT_EQ(list.front(), (RecentPc{"105", "Studio", "beos", 100, false}));
  EXPECT_EQ(system_label("beos"), "Computer");
  EXPECT_EQ(system_label("macos"), "Mac");
}
