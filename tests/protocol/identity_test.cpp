// The host identity file: its text, first use, the kept ID, the lasting password, and what
// happens to files that are unusable, unwritable or booby-trapped.

#include "protocol/identity.hpp"

#include "protocol/pake.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovanel::protocol {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string file_for(const std::string& secret, const std::string& id = "null",
                     const std::string& fixed = "null", const std::string& fixed_id = "null") {
  return "{\n  \"id\": " + id + ",\n  \"secret\": \"" + secret + "\",\n  \"fixed\": " + fixed +
         ",\n  \"fixed_id\": " + fixed_id + "\n}";
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string secret64(64, 'a');

struct IdentityFile : ::testing::Test {
  testsupport::TempDir dir;
  fs::path folder = fs::path(dir.path()) / "Application Support" / "Tovanel";
  fs::path path = folder / "remote-desktop-host.json";
};

TEST(StoredText, WritesThePrettyLayoutAndReadsByTheRecordRules) {
  Stored record{"123456789", secret64, std::nullopt, std::nullopt};
  EXPECT_EQ(write_stored(record), file_for(secret64, "\"123456789\""));
  Stored odd{std::nullopt, "quote\" back\\slash\nline", "f", "1"};
  auto back = read_stored(write_stored(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);

  auto reordered = read_stored(R"({"fixed_id":"9","extra":[1,{}],"secret":"s","id":null})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (Stored{std::nullopt, "s", std::nullopt, "9"}));
  auto empty = read_stored("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Stored{});

  for (const char* bad : {R"({"id":"1","id":"2","secret":"s"})", R"({"secret":null})", R"({"secret":5})",
                          R"({"id":7,"secret":"s"})", R"("text")", R"({"secret":"s"} x)", ""}) {
    EXPECT_FALSE(read_stored(bad)) << bad;
  }
}

TEST_F(IdentityFile, FirstUseCreatesAPrivateFileThatLaterRunsKeep) {
  HostIdentity first(path);
  KeptIdentity kept = first.kept_identity();
  EXPECT_FALSE(kept.id);
  EXPECT_EQ(kept.secret.size(), 64u);
  EXPECT_TRUE(is_lower_hex(kept.secret));
  EXPECT_EQ(read_text(path), file_for(kept.secret));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"remote-desktop-host.json"});

  // The next run reads the same secret and does not write the file again.
  ino_t before = inode_of(path);
  HostIdentity second(path);
  EXPECT_EQ(second.kept_identity().secret, kept.secret);
  EXPECT_EQ(inode_of(path), before);

  // Without a path everything works from memory, with a new secret each time.
  HostIdentity memory(std::nullopt);
  HostIdentity memory2(std::nullopt);
  EXPECT_EQ(memory.kept_identity().secret.size(), 64u);
  EXPECT_NE(memory.kept_identity().secret, memory2.kept_identity().secret);
  memory.save_kept_id("42");
  EXPECT_TRUE(memory.set_lasting_password("long enough"));
  EXPECT_EQ(memory.lasting_secret(), fixed_secret("long enough", "42"));
}

TEST_F(IdentityFile, AShortSecretIsRenewedAndDropsTheKeptId) {
  fs::create_directories(folder);
  write_text(path, file_for(std::string(31, 'b'), "\"111\"", "\"" + secret64 + "\"", "\"111\""));
  HostIdentity identity(path);
  KeptIdentity kept = identity.kept_identity();
  EXPECT_FALSE(kept.id);
  EXPECT_EQ(kept.secret.size(), 64u);
  EXPECT_EQ(read_text(path), file_for(kept.secret, "null", "\"" + secret64 + "\"", "\"111\""));
  EXPECT_EQ(identity.lost_lasting_id(), "111");  // the lasting password went with the kept ID
}

TEST_F(IdentityFile, KeptIdIsWrittenOnlyWhenItChanges) {
  fs::create_directories(folder);
  write_text(path, R"({"id":"111","secret":")" + secret64 + R"(","fixed":"f","fixed_id":"111","extra":1})");
  HostIdentity identity(path);
  EXPECT_EQ(identity.lasting_secret(), "f");
  ino_t before = inode_of(path);
  identity.save_kept_id("111");
  EXPECT_EQ(inode_of(path), before);

  identity.save_kept_id("222");
  // The extra key is gone, the lasting-password secret stays but no longer applies.
  EXPECT_EQ(read_text(path), file_for(secret64, "\"222\"", "\"f\"", "\"111\""));
  EXPECT_EQ(identity.kept_identity().id, "222");
  EXPECT_EQ(identity.lasting_secret(), std::nullopt);
  EXPECT_EQ(identity.lost_lasting_id(), "111");  // the ID the lasting password was set for
  identity.save_kept_id("111");
  EXPECT_EQ(identity.lost_lasting_id(), std::nullopt);
  EXPECT_EQ(identity.lasting_secret(), "f");
}

TEST_F(IdentityFile, LastingPasswordRules) {
  HostIdentity identity(path);
  auto refused = identity.set_lasting_password("1234567\u00e9");  // 8 characters
  EXPECT_EQ(refused.error().message(), "Wait until this computer is online, then try again.");
  refused = identity.set_lasting_password("123456\u00e9");  // 7 characters, 8 bytes
  EXPECT_EQ(refused.error().message(), "Use at least 8 characters.");
  // Turning off needs no kept ID.
  EXPECT_TRUE(identity.set_lasting_password(std::nullopt));

  identity.save_kept_id("123456789");
  ASSERT_TRUE(identity.set_lasting_password(" spaced out "));
  const std::string expected = fixed_secret(" spaced out ", "123456789");
  EXPECT_EQ(identity.lasting_secret(), expected);
  const std::string secret = identity.kept_identity().secret;
  EXPECT_EQ(read_text(path), file_for(secret, "\"123456789\"", "\"" + expected + "\"", "\"123456789\""));
  EXPECT_EQ(HostIdentity(path).lasting_secret(), expected);

  ASSERT_TRUE(identity.set_lasting_password(std::nullopt));
  EXPECT_EQ(identity.lasting_secret(), std::nullopt);
  EXPECT_EQ(read_text(path), file_for(secret, "\"123456789\""));
}

TEST_F(IdentityFile, AFailedSaveIsReportedAndChangesNothing) {
  HostIdentity identity(path);
  identity.save_kept_id("123456789");
  ASSERT_TRUE(identity.set_lasting_password("first password"));
  const auto before = identity.lasting_secret();

  // The folder becomes a plain file: no write can succeed, whoever runs the test.
  fs::remove_all(folder);
  write_text(folder, "not a folder");
  auto failed = identity.set_lasting_password("second password");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find(path.string()), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(identity.lasting_secret(), before);
  EXPECT_FALSE(identity.set_lasting_password(std::nullopt));
  EXPECT_EQ(identity.lasting_secret(), before);
  // The other operations go on from memory.
  identity.save_kept_id("555");
  EXPECT_EQ(identity.kept_identity().id, "555");
  EXPECT_EQ(read_text(folder), "not a folder");
}

TEST_F(IdentityFile, UnusableFilesAreMovedAsideNotOverwritten) {
  const std::vector<std::string> contents = {
      R"({"id":"1","id":"2","secret":")" + secret64 + "\"}",
      "{\"secret\": null}",
      "not json at all",
      file_for(secret64) + "\n}",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_text(path, content);
    HostIdentity identity(path);
    const std::string secret = identity.kept_identity().secret;
    EXPECT_NE(secret, secret64);
    EXPECT_EQ(read_text(path), file_for(secret));
    auto names = names_in(folder);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("remote-desktop-host.json.bad-", 0), 0u) << names[1];
    EXPECT_EQ(read_text(folder / names[1]), content);
  }

  // Something that is not a file at all; and a second bad file keeps the first one's copy.
  fs::remove_all(folder);
  fs::create_directories(path / "inside");
  HostIdentity(path).kept_identity();
  write_text(path, "broken again");
  HostIdentity(path).kept_identity();
  int bad = 0;
  for (const auto& name : names_in(folder)) bad += name.rfind("remote-desktop-host.json.bad-", 0) == 0;
  EXPECT_EQ(bad, 2);
}

TEST_F(IdentityFile, PlantedLinksAreNeverFollowedForWriting) {
  fs::create_directories(folder);
  const fs::path victim = fs::path(dir.path()) / "victim";
  write_text(victim, "precious");
  // Links at the names a temporary file could predictably have, and at the file itself.
  for (const char* name : {"remote-desktop-host.tmp", "remote-desktop-host.json.tmp"}) {
    fs::create_symlink(victim, folder / name);
  }
  fs::create_symlink(victim, path);

  HostIdentity identity(path);
  identity.save_kept_id("123456789");
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_text(path), file_for(identity.kept_identity().secret, "\"123456789\""));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One holder at a time: the lock beside the identity file (made with its folder, before the
// identity file exists) names its holder to the next taker and goes with its holder; a place
// where no lock file can be made is an error, not a holder.
TEST_F(IdentityFile, TheLockBesideTheFileHasOneHolderAtATime) {
  auto first = lock_host_file(path);
  ASSERT_TRUE(std::holds_alternative<HostFileLock>(first));
  const fs::path lock = folder / "remote-desktop-host.json.lock";
  EXPECT_EQ(std::get<HostFileLock>(first).path(), lock);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_text(lock), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second taker (this process again, through a descriptor of its own) finds it held; the lock
  // moved to another owner still holds.
  const auto held_by = [&]() -> std::optional<long> {
    auto again = lock_host_file(path);
    if (const auto* held = std::get_if<HostFileHeld>(&again)) return held->pid;
    return std::nullopt;
  };
  EXPECT_EQ(held_by(), ::getpid());
  {
    const HostFileLock moved = std::move(std::get<HostFileLock>(first));
    EXPECT_EQ(held_by(), ::getpid());
  }
  EXPECT_EQ(held_by(), std::nullopt);

  fs::remove(lock);
  fs::create_directories(lock);
  auto refused = lock_host_file(path);
  ASSERT_TRUE(std::holds_alternative<core::Error>(refused));
  EXPECT_NE(std::get<core::Error>(refused).to_string().find(lock.string()), std::string::npos);
}

struct Env {
  const char* name;
  std::optional<std::string> saved;
  explicit Env(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) saved = v;
  }
  ~Env() {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(HostFilePath, TheOverrideElseTheFileInTheCallersFolder) {
  Env file("TOVANEL_HOST_FILE");
  const std::optional<fs::path> folder = fs::path("/tmp/conf/tovanel");
  ::setenv("TOVANEL_HOST_FILE", "/some/where/identity.json", 1);
  EXPECT_EQ(host_file_path(folder), fs::path("/some/where/identity.json"));
  EXPECT_EQ(host_file_path(std::nullopt), fs::path("/some/where/identity.json"));
  ::setenv("TOVANEL_HOST_FILE", "", 1);
  EXPECT_EQ(host_file_path(folder), fs::path(""));

  ::unsetenv("TOVANEL_HOST_FILE");
  EXPECT_EQ(host_file_path(folder), fs::path("/tmp/conf/tovanel/remote-desktop-host.json"));
  EXPECT_EQ(host_file_path(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovanel::protocol
