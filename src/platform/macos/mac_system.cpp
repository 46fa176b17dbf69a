/*
 * Serves the set-up's requests on macOS by running command-line tools, building folder paths and
 * calling functions supplied in the config. Tools and system folders are resolved below the
 * configured root, while per-user paths start from the home folder. The object keeps nothing but
 * its config, so no call depends on an earlier one. Requests that run a tool differ in what they
 * report: the administrator run tells success, cancellation and failure apart, revealing a path
 * returns a status, and opening a settings pane reports nothing.
 */
#include "platform/macos/mac_system.hpp"

#include "core/escape.hpp"
#include "core/home.hpp"
#include "core/utf8.hpp"

#include <utility>

namespace tovanel::platform {

namespace {

namespace fs = std::filesystem;

// These folders must stay relative: joining a path that starts with a slash would discard the root
// or home folder in front of it.
constexpr std::string_view INSTALL_FOLDER = "Library/Application Support/Tovanel Remote Desktop";
constexpr std::string_view AGENTS_FOLDER = "Library/LaunchAgents";
constexpr std::string_view USER_FOLDER = "Library/Application Support/Tovanel";

// Where each tool lives, below the root.
fs::path tool_path(Tool tool) {
  // The result is relative, for the caller to join to the root: with root /tmp/t, chown is looked
  // up in /tmp/t/usr/sbin and launchctl in /tmp/t/bin.
  const std::string_view folder = tool == Tool::chown                              ? "usr/sbin"
                                  : tool == Tool::chmod || tool == Tool::launchctl ? "bin"
                                                                                   : "usr/bin";
  return fs::path(folder) / tool_name(tool);
}

std::string_view pane_address(Pane pane) {
  switch (pane) {
    case Pane::screen_recording:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case Pane::accessibility:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case Pane::filevault:
      return "x-apple.systempreferences:com.apple.preference.security?FileVault";
    case Pane::users_groups:
      return "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension";
  }
  return "";
}

// The inside of an AppleScript string literal: backslashes doubled and double quotes escaped.
std::string applescript_text(std::string_view text) {
  return core::escape_bytes(text, {{'\\', "\\\\"}, {'"', "\\\""}});
}

// osascript ends the report of a failed script with the error's number in parentheses; -128 is
// the number of a prompt that the user cancelled. Only that whole code counts: a number such as
// -1280, or "-128" inside the text of another error, does not.
bool cancelled(std::string_view error_output) {
  // The trim comes first because the report ends in a line break, which would otherwise hide the
  // closing code from the comparison.
  return core::utf8::trim_white_space(error_output).ends_with("(-128)");
}

class MacSystem final : public System {
 public:
  explicit MacSystem(MacSystemConfig config) : config_(std::move(config)) {}

  core::Result<fs::path> executable_path() const override { return config_.executable; }

  fs::path install_folder() const override { return config_.root / INSTALL_FOLDER; }

  core::Result<fs::path> login_window_agents_folder() const override { return config_.root / AGENTS_FOLDER; }

  core::Status has(Facility) const override { return {}; }

  core::Result<fs::path> tool(Tool tool) const override { return config_.root / tool_path(tool); }

  core::Result<SignInEntry> sign_in_entry() const override {
    auto home = core::home_folder();
    if (!home) return std::move(home).error();
    // The entry lies in the user's home, not below the configured root, so a different root does
    // not move it.
    return SignInEntry{*home / AGENTS_FOLDER / (std::string(SIGN_IN_LABEL) + ".plist"),
                       SignInForm::launch_agent};
  }

  core::Result<fs::path> config_folder() const override {
    auto home = core::home_folder();
    if (!home) return std::move(home).error();
    return *home / USER_FOLDER;
  }

  AdminOutcome run_as_administrator(const fs::path& program, const std::vector<std::string>& args,
                                    std::string_view prompt) override {
    // The command is quoted from the inside out: first into one shell line, then as the content of
    // an AppleScript string. The order matters, because AppleScript undoes its escapes before the
    // shell reads the line. The prompt is only ever AppleScript text, so it gets the second step
    // alone.
    const std::string shell_command = core::lossy_utf8(core::shell_command(program.native(), args));
    const std::string script = "do shell script \"" + applescript_text(shell_command) + "\" with prompt \"" +
                               applescript_text(prompt) + "\" with administrator privileges";
    auto run = run_process(config_.root / tool_path(Tool::osascript), {"-e", script});
    if (!run) return {AdminOutcome::Kind::failed, run.error().message()};
    if (run->status == 0) return {AdminOutcome::Kind::succeeded, {}};
    const std::string error = core::lossy_utf8(run->err);
    // A cancelled prompt also ends with a nonzero status, so only the error text separates it from
    // a real failure.
    if (cancelled(error)) return {AdminOutcome::Kind::cancelled, {}};
    return {AdminOutcome::Kind::failed, std::string(core::utf8::trim_white_space(error))};
  }

  void open_pane(Pane pane) override { open({std::string(pane_address(pane))}); }

  core::Status reveal(const fs::path& path) override {
    auto run = run_process(config_.root / tool_path(Tool::open), {"-R", path.string()}, ChildOutput::discard);
    if (!run) return std::move(run).error();
    if (run->status != 0) return core::Error("open ended with status " + std::to_string(run->status));
    return {};
  }

  void request_screen_capture() override {
    if (config_.request_screen_capture) config_.request_screen_capture();
  }

  bool screen_capture_allowed() override {
    // The first operand tests whether a function was supplied; calling an empty std::function
    // would throw.
    return config_.screen_capture_allowed && config_.screen_capture_allowed();
  }

  bool accessibility_allowed() override {
    return config_.accessibility_allowed && config_.accessibility_allowed();
  }

 private:
  // `open` with these arguments; its outcome, and a failure to start it, change nothing.
  void open(const std::vector<std::string>& args) {
    (void)run_process(config_.root / tool_path(Tool::open), args, ChildOutput::discard);
  }

  MacSystemConfig config_;
};

}  // namespace

std::unique_ptr<System> make_mac_system(MacSystemConfig config) {
  return std::make_unique<MacSystem>(std::move(config));
}

}  // namespace tovanel::platform
