#include "setup/sign_in.hpp"

#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "setup/login_window.hpp"
#include "setup/property_list.hpp"

namespace tovanel::setup {

namespace fs = std::filesystem;

namespace {

// Far above any entry this program writes.
constexpr std::size_t MAX_ENTRY_SIZE = 1 << 20;

// The executable as one argument of a desktop entry's Exec key: quoted, with the characters that
// stay special inside the quotes escaped and "%" doubled so it is no field code. The string
// escapes of the file format come on top, since a reader undoes them first.
std::string exec_argument(std::string_view path) {
  const std::string quoted =
      "\"" +
      core::escape_bytes(path, {{'"', "\\\""}, {'`', "\\`"}, {'$', "\\$"}, {'\\', "\\\\"}, {'%', "%%"}}) +
      "\"";
  return core::escape_bytes(quoted, {{'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}});
}

std::string entry_text(platform::SignInForm form, const fs::path& executable) {
  switch (form) {
    case platform::SignInForm::launch_agent:
      return launch_agent_plist(core::lossy_utf8(app_bundle_of(executable).value_or(executable).native()));
    case platform::SignInForm::xdg_autostart:
      break;
  }
  return autostart_desktop_entry(core::lossy_utf8(executable.native()));
}

// Whether an entry is of the form this program writes now. Desktop entries have had one form only.
bool current_form(platform::SignInForm form, std::string_view text) {
  return form != platform::SignInForm::launch_agent ||
         text.find("AssociatedBundleIdentifiers") != std::string_view::npos;
}

}  // namespace

std::string launch_agent_plist(std::string_view app_location) {
  return property_list({
      "<key>Label</key><string>" + std::string(platform::SIGN_IN_LABEL) + "</string>",
      "<key>ProgramArguments</key>",
      "<array><string>/usr/bin/open</string><string>-a</string><string>" + xml_escape(app_location) +
          "</string><string>--args</string><string>--background</string></array>",
      "<key>RunAtLoad</key><true/>",
      "<key>AssociatedBundleIdentifiers</key><string>" + std::string(BUNDLE_IDENTIFIER) + "</string>",
  });
}

std::string autostart_desktop_entry(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovanel Remote Desktop\n"
         "Exec=" +
         exec_argument(executable) + " --background\n";
}

std::optional<fs::path> launch_agent_path(const platform::System& system) {
  auto entry = system.sign_in_entry();
  if (!entry) return std::nullopt;
  return entry->path;
}

bool open_at_sign_in_enabled(const platform::System& system) {
  const auto path = launch_agent_path(system);
  std::error_code ignored;
  return path && fs::exists(fs::symlink_status(*path, ignored));
}

core::Status set_open_at_sign_in(platform::System& system, bool on) {
  auto executable = system.executable_path();
  if (!executable) return core::Error("Cannot find the app's own location. " + executable.error().message());
  auto entry = system.sign_in_entry();
  if (!entry) return core::Error("No home folder.");
  std::error_code error;
  if (!on) {
    fs::remove(entry->path, error);
    if (error) return core::Error(error.message());
    return {};
  }
  const std::string text = entry_text(entry->form, *executable);
  if (entry->path.has_parent_path()) {
    fs::create_directories(entry->path.parent_path(), error);
    if (error) return core::Error(error.message());
  }
  if (auto written = core::write_file(entry->path, text); !written)
    return core::Error(written.error().root());
  return {};
}

void refresh_launch_agent(platform::System& system) {
  auto entry = system.sign_in_entry();
  if (!entry) return;
  const auto file = core::read_small_file(entry->path, MAX_ENTRY_SIZE);
  if (file.state != core::ReadState::Read || !core::is_valid_utf8(file.text)) return;
  if (current_form(entry->form, file.text)) return;
  (void)set_open_at_sign_in(system, true);
}

}  // namespace tovanel::setup
