#include "setup/sign_in.hpp"

#include "core/debug_text.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "setup/login_window.hpp"
#include "setup/property_list.hpp"

namespace tovanel::setup {

namespace fs = std::filesystem;

namespace {

// Far above any entry this program writes.
constexpr std::size_t MAX_ENTRY_SIZE = 1 << 20;

// The entry's mode: its owner writes it, and the desktop reads it.
constexpr unsigned ENTRY_MODE = 0644;

// Bytes that the desktop's autostart readers do not take in a program's path, although the
// format could escape them: GLib gives up on the entry, and systemd's autostart generator too.
// The program's name may not hold "=" at all.
constexpr std::string_view REFUSED_IN_EXEC = "%\"'$`\\=";

core::Result<std::string> entry_text(platform::SignInForm form, const fs::path& executable) {
  switch (form) {
    case platform::SignInForm::launch_agent:
      return launch_agent_plist(core::lossy_utf8(app_bundle_of(executable).value_or(executable).native()));
    case platform::SignInForm::xdg_autostart:
      break;
  }
  if (auto checked = check_exec_path(executable.native()); !checked) return std::move(checked).error();
  return autostart_desktop_entry(executable.native());
}

// Whether a desktop entry's text switches it off: Hidden=true, or X-GNOME-Autostart-enabled=false,
// in its [Desktop Entry] group (blanks around "=" do not count).
bool switched_off(std::string_view text) {
  bool in_entry = false;
  bool off = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = core::utf8::trim_white_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    const std::string_view key = core::utf8::trim_white_space(line.substr(0, equals));
    const std::string_view value = core::utf8::trim_white_space(line.substr(equals + 1));
    if (key == "Hidden") off = off || value == "true";
    if (key == "X-GNOME-Autostart-enabled") off = off || value == "false";
  }
  return off;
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

core::Status check_exec_path(std::string_view executable) {
  const auto refuse = [&](const std::string& why) {
    return core::Error("The app's location " + core::quoted(executable) +
                       " cannot go into the entry that opens it when you sign in: " + why + ".");
  };
  if (!core::is_valid_utf8(executable)) return refuse("it is not valid UTF-8 text");
  for (const char c : executable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (REFUSED_IN_EXEC.find(c) != std::string_view::npos) return refuse("it holds " + core::quoted({&c, 1}));
  }
  return {};
}

std::string autostart_desktop_entry(std::string_view executable) {
  // Quoted, so that blanks and the shell's reserved characters stay part of the path; nothing in
  // a path that `check_exec_path` takes needs an escape inside the quotes.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovanel Remote Desktop\n"
         "Exec=\"" +
         std::string(executable) + "\" --background\n";
}

std::optional<fs::path> launch_agent_path(const platform::System& system) {
  auto entry = system.sign_in_entry();
  if (!entry) return std::nullopt;
  return entry->path;
}

bool open_at_sign_in_enabled(const platform::System& system) {
  auto entry = system.sign_in_entry();
  if (!entry) return false;
  if (entry->form == platform::SignInForm::launch_agent) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(entry->path, ignored));
  }
  const auto file = core::read_small_file(entry->path, MAX_ENTRY_SIZE);
  return file.state == core::ReadState::Read && !switched_off(file.text);
}

core::Status set_open_at_sign_in(platform::System& system, bool on) {
  auto executable = system.executable_path();
  if (!executable) return core::Error("Cannot find the app's own location. " + executable.error().message());
  auto entry = system.sign_in_entry();
  if (!entry) return core::Error("No home folder.");
  std::error_code error;
  if (!on) {
    fs::remove(entry->path, error);
    if (error) return core::Error(error.message()).context("could not remove " + entry->path.string());
    return {};
  }
  auto text = entry_text(entry->form, *executable);
  if (!text) return std::move(text).error();
  if (auto written = core::replace_file(entry->path, *text, ENTRY_MODE); !written)
    return std::move(written).error().context("could not write " + entry->path.string());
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
