#include "ui/settings_file.hpp"

#include "core/files.hpp"
#include "platform/system.hpp"

namespace tovanel::ui {

namespace fs = std::filesystem;

namespace {

// Far beyond any real settings file (a hundred recent computers fit in a few kilobytes).
constexpr std::size_t max_settings_bytes = 4 * 1024 * 1024;

}  // namespace

std::optional<fs::path> settings_path() {
  auto folder = platform::this_system().config_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

core::Result<Settings> read_settings(std::string_view text) {
  return protocol::json::read<Settings>(text);
}

std::string settings_text(const Settings& settings) {
  return protocol::json::write_pretty(settings);
}

Settings load_settings(const std::optional<fs::path>& path) {
  if (!path) return {};
  // Only a plain file: a folder or a pipe at that place would fail or hang the read.
  auto file = core::read_small_file(*path, max_settings_bytes);
  if (file.state != core::ReadState::Read) return {};
  auto read = read_settings(file.text);
  if (!read) return {};
  return std::move(*read);
}

core::Status store_settings(const fs::path& path, const Settings& settings) {
  return core::replace_private_file(path, settings_text(settings))
      .context("could not write " + path.string());
}

}  // namespace tovanel::ui
