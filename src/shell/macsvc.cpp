/*
 * Installs, removes and queries a copy of the app that launchd runs at the macOS login window, and
 * runs commands as root for the window. Installing gathers its inputs, clears an earlier install,
 * copies the app, stores the identity and then writes the property list, which is the one thing
 * the status query looks at. `run_with_admin_rights` starts this same executable again as root and
 * reports the outcome through the job's queue. Tools, folders and prompts are reached through the
 * `platform::System` passed in.
 */
#include "shell/macsvc.hpp"

#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/identity.hpp"

#include <utility>

namespace tovanel::shell {

namespace fs = std::filesystem;
using platform::Tool;

namespace {

constexpr std::string_view LOG_TARGET = "tovanel::macsvc";

std::string text_of(const fs::path& path) {
  return core::lossy_utf8(path.native());
}

using Steps = std::vector<std::pair<Tool, std::vector<std::string>>>;

// Runs the tools in order; the first failure ends the run with its error.
core::Status run_steps(const platform::System& system, const Steps& steps) {
  for (const auto& [tool, args] : steps)
    if (auto ran = run_tool(system, tool, args); !ran) return std::move(ran).error();
  return {};
}

std::string string_element(std::string_view value) {
  return "<string>" + xml_escape(value) + "</string>";
}

}  // namespace

fs::path installed_app_path(const platform::System& system) {
  return system.install_folder() / INSTALLED_APP_NAME;
}

fs::path installed_binary_path(const platform::System& system) {
  return installed_app_path(system) / "Contents" / "MacOS" / "tovanel";
}

// A tool that cannot be found and a tool that fails both come back as an error, so callers need
// one test for both.
core::Result<std::string> run_tool(const platform::System& system, Tool tool,
                                   const std::vector<std::string>& args) {
  auto program = system.tool(tool);
  if (!program) return std::move(program).error();
  return platform::run_command(*program, args);
}

AutoLoginStatus auto_login_status(platform::System& system) {
  AutoLoginStatus status;
  if (system.has(platform::Facility::auto_login)) {
    auto user = run_tool(system, Tool::defaults,
                         {"read", "/Library/Preferences/com.apple.loginwindow", "autoLoginUser"});
    if (user) {
      // The tool ends its output with a line feed: "guest\n" becomes "guest", and blank output
      // leaves the user unset.
      const std::string_view name = core::utf8::trim_white_space(*user);
      if (!name.empty()) status.auto_login_user = std::string(name);
    }
  }
  if (system.has(platform::Facility::filevault)) {
    auto filevault = run_tool(system, Tool::fdesetup, {"status"});
    // The tool answers with a sentence, so the state is searched for in its text; a failed run
    // leaves this false.
    status.filevault_on = filevault && filevault->find("FileVault is On") != std::string::npos;
  }
  return status;
}

void open_screen_recording_pane(platform::System& system) {
  system.request_screen_capture();
  system.open_pane(platform::Pane::screen_recording);
}

void open_accessibility_pane(platform::System& system) {
  system.open_pane(platform::Pane::accessibility);
}

void open_filevault_pane(platform::System& system) {
  system.open_pane(platform::Pane::filevault);
}

void open_users_groups_pane(platform::System& system) {
  system.open_pane(platform::Pane::users_groups);
}

void open_accessibility_and_reveal_app(platform::System& system) {
  open_accessibility_pane(system);
  system.reveal(installed_app_path(system));
}

// From "/Applications/X.app/Contents/MacOS/tovanel" this climbs three folders and returns
// "/Applications/X.app". The comparison is case-sensitive, so "X.APP" is passed over.
std::optional<fs::path> app_bundle_of(const fs::path& path) {
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    const std::string name = at.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "app") return at;
    // The root folder is its own parent, so an absolute path outside a bundle would loop forever
    // without this; a relative path ends by becoming empty.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  return core::escape_bytes(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}});
}

// Entries go in as raw XML, so a caller must escape the values itself, as `string_element` does:
// "A&B" has to arrive as "A&amp;B".
std::string property_list(const std::vector<std::string>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& entry : entries) out += "  " + entry + "\n";
  out += "</dict>\n</plist>\n";
  return out;
}

// The session type makes launchd load the helper at the login window and not in a user's desktop
// session. RunAtLoad starts it as soon as it is loaded, and KeepAlive starts it again whenever it
// exits. The "agent" argument makes the installed program take its agent role instead of opening
// the window.
std::string login_window_plist(const platform::System& system) {
  return property_list({
      "<key>Label</key>" + string_element(LOGIN_WINDOW_LABEL),
      "<key>LimitLoadToSessionType</key><array>" + string_element("LoginWindow") + "</array>",
      "<key>ProgramArguments</key><array>" + string_element(text_of(installed_binary_path(system))) +
          string_element("agent") + "</array>",
      "<key>AssociatedBundleIdentifiers</key>" + string_element(BUNDLE_IDENTIFIER),
      "<key>ProcessType</key>" + string_element("Interactive"),
      "<key>RunAtLoad</key><true/>",
      "<key>KeepAlive</key><true/>",
      "<key>StandardErrorPath</key>" + string_element(text_of(system.install_folder()) + "/loginwindow.log"),
  });
}

core::Result<fs::path> login_window_plist_path(const platform::System& system) {
  auto folder = system.login_window_agents_folder();
  if (!folder) return std::move(folder).error();
  return *folder / (std::string(LOGIN_WINDOW_LABEL) + ".plist");
}

core::Status install_login_window_helper(platform::System& system, const fs::path& identity_file) {
  auto plist = login_window_plist_path(system);
  if (!plist) return std::move(plist).error();

  // Read into memory before the earlier install is removed: an unreadable identity then leaves
  // that install in place, and an identity file lying inside the old install folder is not lost.
  const auto identity = core::read_small_file(identity_file, protocol::max_host_file_size);
  if (identity.state != core::ReadState::Read)
    return core::Error(identity.why).context("this computer's ID is not set up yet");

  auto executable = system.executable_path();
  if (!executable) return std::move(executable).error();
  // An executable outside an app bundle, such as one in a build folder, stops here, still before
  // anything is removed.
  const auto bundle = app_bundle_of(*executable);
  if (!bundle) return core::Error("run this from the installed app");

  // Nothing of an earlier install survives: its folder goes, with the log this process writes.
  uninstall_login_window_helper(system);

  const fs::path folder = system.install_folder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::Error(error.message()).context("could not create " + folder.string());
  // The log file went with the old folder; what this install logs from here on is kept.
  (void)core::reopen_log_file();

  // The order matters: chown -R can only reach what ditto has already copied. The mode 755 is set
  // on the install folder alone, while the app inside keeps its copied modes.
  if (auto done = run_steps(system, {{Tool::ditto, {text_of(*bundle), text_of(installed_app_path(system))}},
                                     {Tool::chown, {"-R", "root:wheel", folder.string()}},
                                     {Tool::chmod, {"755", folder.string()}}});
      !done)
    return done;

  // The copy holds the lasting-password secret: private from its creation, never narrowed later.
  const fs::path identity_copy = folder / IDENTITY_FILE_NAME;
  if (auto written = core::replace_private_file(identity_copy, identity.text); !written)
    return std::move(written).error().context("could not write " + identity_copy.string());

  // This follows the app and the identity because launchd loads the helper from this list and
  // `login_window_helper_status` takes it for the sign of an install. A failure in an earlier step
  // returns before a new list exists.
  if (auto written = core::write_file(*plist, login_window_plist(system)); !written) return written;
  // launchd refuses a system-wide property list with the wrong owner or one that group or others
  // can write, hence root:wheel and 644.
  if (auto done = run_steps(
          system, {{Tool::chown, {"root:wheel", plist->string()}}, {Tool::chmod, {"644", plist->string()}}});
      !done)
    return done;

  core::logger(LOG_TARGET)
      ->info("login window helper installed; it starts the next time the login window shows");
  return {};
}

// The helper is unloaded first because bootout is given the property list's path, which must still
// exist then. Failures are ignored: the helper may not be loaded and the files may be gone
// already, so a second call simply finds nothing to do. Installing relies on this, as it calls it
// without knowing whether an earlier install exists.
void uninstall_login_window_helper(platform::System& system) {
  const auto plist = login_window_plist_path(system);
  // Without a login window nothing can have been installed.
  if (!plist) return;
  (void)run_tool(system, Tool::launchctl, {"bootout", "loginwindow", plist->string()});
  std::error_code ignored;
  fs::remove(*plist, ignored);
  fs::remove_all(system.install_folder(), ignored);
}

bool login_window_helper_status(const platform::System& system) {
  const auto plist = login_window_plist_path(system);
  std::error_code ignored;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // installed. Without a login window the path is an error and the answer is false.
  return plist && fs::exists(fs::symlink_status(*plist, ignored));
}

// The shell knows no escape inside single quotes, so each one closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty text becomes '', which is still one
// word.
std::string quote_for_shell(std::string_view text) {
  return "'" + core::escape_bytes(text, {{'\'', "'\\''"}}) + "'";
}

std::string install_arguments(const fs::path& identity_file) {
  return "service install --identity " + quote_for_shell(text_of(identity_file));
}

void run_with_admin_rights(platform::System& system, AdminJob job) {
  // The lambda turns every way out, early returns included, into one value, so the single send
  // below covers them all.
  const auto result = [&]() -> ServiceCommandResult {
    auto executable = system.executable_path();
    if (!executable) return ServiceCommandResult::Failed{executable.error().message()};
    // The program's path is quoted here, but the arguments are not: they are several shell words
    // already, and quoting them again would join them into one.
    const std::string command = quote_for_shell(text_of(*executable)) + " " + job.arguments;
    auto outcome = system.run_as_administrator(command, ADMIN_PROMPT);
    switch (outcome.kind) {
      case platform::AdminOutcome::Kind::succeeded:
        return ServiceCommandResult::Succeeded{job.install};
      case platform::AdminOutcome::Kind::cancelled:
        return ServiceCommandResult::Failed{"Cancelled."};
      case platform::AdminOutcome::Kind::failed:
        break;
    }
    return ServiceCommandResult::Failed{std::move(outcome.text)};
  }();
  // A window that has stopped listening has moved on; the result is dropped.
  (void)job.results.send(result);
  // Called after the send, so that a window woken by it finds the result already queued. An empty
  // callback is skipped because calling one would throw.
  if (job.repaint) job.repaint();
}

}  // namespace tovanel::shell
