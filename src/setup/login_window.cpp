/*
 * Installs, removes and queries a system-wide copy of the app, together with the launchd property
 * list that starts it at the login window. All three operations begin with
 * `login_window_plist_path`, so a system without a login window stops them before anything
 * changes. Installing checks its inputs, clears any earlier install, fills the folder and then
 * writes the property list, whose presence is what the status query tests.
 */
#include "setup/login_window.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/identity.hpp"
#include "setup/property_list.hpp"
#include "setup/system_settings.hpp"

#include <utility>

namespace tovanel::setup {

namespace fs = std::filesystem;
using platform::Tool;

namespace {

// Log filters name the login-window set-up by this target.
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

}  // namespace

fs::path installed_app_path(const platform::System& system) {
  return system.install_folder() / INSTALLED_APP_NAME;
}

fs::path installed_binary_path(const platform::System& system) {
  return installed_app_path(system) / "Contents" / "MacOS" / "tovanel";
}

std::string login_window_plist(const platform::System& system) {
  // `LimitLoadToSessionType` keeps launchd from loading the job in an ordinary user session, and
  // `KeepAlive` starts it again when it exits. Path and `agent` are separate array elements, so
  // blanks in the path split nothing.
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

  // Read into memory ahead of the uninstall: a file that cannot be read ends the install with the
  // earlier one untouched, and the text outlives a source that lies in the folder about to be
  // removed.
  const auto identity = core::read_small_file(identity_file, protocol::max_host_file_size);
  if (identity.state != core::ReadState::Read)
    return core::Error(identity.why).context("this computer's ID is not set up yet");

  auto executable = system.executable_path();
  if (!executable) return std::move(executable).error();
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

  // The order matters: `chown -R` needs the copied bundle in place to give the whole tree to root.
  // `chmod` has no `-R`, so 755 applies to the folder alone and the bundle's contents keep the
  // modes they were copied with.
  if (auto done = run_steps(system, {{Tool::ditto, {text_of(*bundle), text_of(installed_app_path(system))}},
                                     {Tool::chown, {"-R", "root:wheel", folder.string()}},
                                     {Tool::chmod, {"755", folder.string()}}});
      !done)
    return done;

  // The copy holds the lasting-password secret: private from its creation, never narrowed later.
  const fs::path identity_copy = folder / IDENTITY_FILE_NAME;
  if (auto written = core::replace_private_file(identity_copy, identity.text); !written)
    return std::move(written).error().context("could not write " + identity_copy.string());

  // Written only after the app and the identity are in place, so a failure in the steps above does
  // not leave a new property list pointing at a half-filled folder.
  if (auto written = core::write_file(*plist, login_window_plist(system)); !written) return written;
  if (auto done = run_steps(
          system, {{Tool::chown, {"root:wheel", plist->string()}}, {Tool::chmod, {"644", plist->string()}}});
      !done)
    return done;

  core::logger(LOG_TARGET)
      ->info("login window helper installed; it starts the next time the login window shows");
  return {};
}

void uninstall_login_window_helper(platform::System& system) {
  const auto plist = login_window_plist_path(system);
  // Without a login window nothing can have been installed.
  if (!plist) return;
  (void)run_tool(system, Tool::launchctl, {"bootout", "loginwindow", plist->string()});
  // The unload comes before the removals because `bootout` is given the property list's path, and
  // that file goes next. Failures of all three steps are dropped, since on a first install there
  // is nothing to unload or delete.
  std::error_code ignored;
  fs::remove(*plist, ignored);
  fs::remove_all(system.install_folder(), ignored);
}

bool login_window_helper_status(const platform::System& system) {
  const auto plist = login_window_plist_path(system);
  std::error_code ignored;
  // `symlink_status` looks at the entry itself, so a link whose target is gone still counts as
  // installed.
  return plist && fs::exists(fs::symlink_status(*plist, ignored));
}

}  // namespace tovanel::setup
