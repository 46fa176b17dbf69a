#pragma once
// Small shell scripts in the places of a system's tools, under a temporary root: each records
// its arguments in one shared list and answers with the output and status a test chose. Some do
// a tool's real work as well where a test looks at the result: ditto copies, chmod changes the
// mode. `FakeMac` puts them where the macOS set-up looks for them, with an app bundle holding
// the executable.

#include "platform/macos/mac_system.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovanel::testsupport {

namespace fs = std::filesystem;

class FakeTools {
 public:
  explicit FakeTools(fs::path root);

  // A script at `path` (below the root) that records its calls under `name`; `work` is shell
  // text run before it answers, with the arguments in "$@".
  void add(const std::string& name, const fs::path& path, const std::string& work = "");
  // What the tool `name` answers from now on.
  void answer(const std::string& name, const std::string& out, const std::string& err, int status);
  // Records a call that is no tool's, such as a framework request, in the same list.
  void note(const std::string& entry) const;

  // Every call in order: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  void forget_calls() const;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  fs::path calls_;
};

// The whole file, empty when it cannot be read.
std::string read_text(const fs::path& path);

// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body);

class FakeMac {
 public:
  // The app bundle's name below root/Applications.
  explicit FakeMac(const std::string& bundle = "Tovanel Remote Desktop.app");

  const fs::path& root() const { return tools.root(); }
  fs::path install_folder() const { return root() / "Library/Application Support/Tovanel Remote Desktop"; }
  fs::path plist_path() const {
    return root() / "Library/LaunchAgents/com.tovanel.remote-desktop.loginwindow.plist";
  }
  // The bundle holding the executable, and the identity file of the user who installs.
  fs::path bundle;
  fs::path identity;

  // A system for the tools, with this executable (by default the one in the bundle).
  std::unique_ptr<platform::System> system(const fs::path& executable = {}) const;

  TempDir dir;
  FakeTools tools;
};

}  // namespace tovanel::testsupport
