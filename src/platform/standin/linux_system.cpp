#include "platform/standin/linux_system.hpp"

#include "core/home.hpp"
#include "core/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace tovanel::platform {

namespace {

namespace fs = std::filesystem;

// pkexec's status when the user dismissed its authentication dialog. It runs the program
// itself, with no shell between, and this program never ends with that status: 126 is pkexec's.
constexpr int PKEXEC_DISMISSED = 126;

// The first executable file named `name` in the absolute folders of `search_path`.
std::optional<fs::path> find_program(std::string_view search_path, std::string_view name) {
  while (true) {
    const auto colon = search_path.find(':');
    const fs::path folder(search_path.substr(0, colon));
    if (folder.is_absolute()) {
      const fs::path candidate = folder / name;
      std::error_code ignored;
      if (fs::is_regular_file(candidate, ignored) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// The program's own folder in the user's XDG configuration folder.
constexpr std::string_view CONFIG_FOLDER_NAME = "tovanel";

// What the kernel adds to the link of a running program whose file is gone.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

// The user's XDG configuration folder: XDG_CONFIG_HOME when it holds an absolute path, else
// ".config" in the home folder.
core::Result<fs::path> config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME");
      config != nullptr && fs::path(config).is_absolute())
    return fs::path(config);
  auto home = core::home_folder();
  if (!home) return std::move(home).error();
  return *home / ".config";
}

class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(LinuxSystemConfig config) : config_(std::move(config)) {}

  core::Result<fs::path> executable_path() const override {
    if (!config_.executable.empty()) return config_.executable;
    return program_path_from_link(config_.self_link);
  }

  fs::path install_folder() const override { return config_.install_folder; }

  core::Result<fs::path> login_window_agents_folder() const override {
    return core::Error(
        "This system has no login-window session, so the login-window helper is not available here.");
  }

  core::Status has(Facility facility) const override {
    switch (facility) {
      case Facility::auto_login:
        return core::Error("This system has no automatic login that Tovanel Remote Desktop can read.");
      case Facility::filevault:
        return core::Error("This system has no FileVault.");
      case Facility::screen_permission:
        return core::Error(
            "Nothing to allow here: X11 lets every program in the session see the screen. A Wayland session "
            "cannot be shared.");
      case Facility::input_permission:
        return core::Error("Nothing to allow here: X11 lets every program in the session click and type.");
    }
    return {};
  }

  core::Result<fs::path> tool(Tool tool) const override {
    return core::Error("This system has no " + std::string(tool_name(tool)) + " tool.");
  }

  core::Result<SignInEntry> sign_in_entry() const override {
    auto folder = config_home();
    if (!folder) return std::move(folder).error();
    return SignInEntry{*folder / "autostart" / (std::string(SIGN_IN_LABEL) + ".desktop"),
                       SignInForm::xdg_autostart};
  }

  core::Result<fs::path> config_folder() const override {
    auto folder = config_home();
    if (!folder) return std::move(folder).error();
    return *folder / CONFIG_FOLDER_NAME;
  }

  // pkexec shows its own prompt, not ours.
  AdminOutcome run_as_administrator(const fs::path& program, const std::vector<std::string>& args,
                                    std::string_view) override {
    const fs::path& pkexec = config_.pkexec;
    if (::access(pkexec.c_str(), X_OK) != 0) {
      if (errno == ENOENT)
        return {AdminOutcome::Kind::failed,
                "This system has no administrator prompt: " + pkexec.string() + " is not installed."};
      return {AdminOutcome::Kind::failed,
              "Cannot run " + pkexec.string() + ": " + std::strerror(errno) + "."};
    }
    if (::access(program.c_str(), X_OK) != 0)
      return {AdminOutcome::Kind::failed,
              "Cannot run " + program.string() + ": " + std::strerror(errno) + "."};
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto run = run_process(pkexec, words);
    if (!run)
      return {AdminOutcome::Kind::failed,
              "Cannot run " + pkexec.string() + ": " + run.error().message() + "."};
    if (run->status == 0) return {AdminOutcome::Kind::succeeded, {}};
    if (run->status == PKEXEC_DISMISSED) return {AdminOutcome::Kind::cancelled, {}};
    std::string text(core::utf8::trim_white_space(core::lossy_utf8(run->err)));
    if (text.empty())
      text = "The administrator command ended with status " + std::to_string(run->status) + ".";
    return {AdminOutcome::Kind::failed, std::move(text)};
  }

  // X11 lets every program record the screen and post input, and this system has neither
  // FileVault nor an automatic login to read: none of the panes has a counterpart here.
  void open_pane(Pane) override {}

  // xdg-open cannot select a file: it opens the folder that holds it.
  core::Status reveal(const fs::path& path) override {
    const auto opener = find_program(config_.search_path, "xdg-open");
    if (!opener) return core::Error("xdg-open is not installed");
    auto run = run_process(*opener, {path.parent_path().string()}, ChildOutput::discard);
    if (!run) return std::move(run).error();
    // xdg-open says by its status when no program could open the folder.
    if (run->status != 0) return core::Error("xdg-open ended with status " + std::to_string(run->status));
    return {};
  }

  void request_screen_capture() override {}
  bool screen_capture_allowed() override { return true; }
  bool accessibility_allowed() override { return true; }

 private:
  LinuxSystemConfig config_;
};

}  // namespace

core::Result<fs::path> program_path_from_link(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return core::Error(error.message());
  if (fs::is_regular_file(target, error)) return target;
  const std::string& text = target.native();
  if (text.ends_with(DELETED_SUFFIX)) {
    fs::path installed = text.substr(0, text.size() - DELETED_SUFFIX.size());
    if (fs::is_regular_file(installed, error)) return installed;
    return core::Error("This program's file " + installed.string() +
                       " was removed while it ran; start the program again once it is installed.");
  }
  return core::Error("This program's file " + text + " is not there.");
}

LinuxSystemConfig linux_system_config() {
  LinuxSystemConfig config;
  if (const char* path = std::getenv("PATH")) config.search_path = path;
  return config;
}

std::unique_ptr<System> make_linux_system(LinuxSystemConfig config) {
  return std::make_unique<LinuxSystem>(std::move(config));
}

System& this_system() {
  static const std::unique_ptr<System> system = make_linux_system(linux_system_config());
  return *system;
}

}  // namespace tovanel::platform
