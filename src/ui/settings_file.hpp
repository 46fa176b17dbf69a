#pragma once
// The window's "settings.json": the signalling server address, the display name and the recent
// computers. Read once when the window opens; written whole after each change the window keeps.
// Nothing in it is secret. Reading errors give the defaults and writing errors are ignored: the
// window keeps working with what it holds in memory.

#include "core/error.hpp"
#include "protocol/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

struct RecentPc {
  std::string id;  // digits only
  std::string name;
  std::string os;
  std::uint64_t last = 0;  // seconds since 1970-01-01 UTC
  bool renamed = false;
  bool operator==(const RecentPc&) const = default;
};

struct Settings {
  std::optional<std::string> server;
  std::string name;
  std::vector<RecentPc> recent;  // newest first
  bool operator==(const Settings&) const = default;
};

inline auto describe(protocol::json::Tag<RecentPc>) {
  namespace json = protocol::json;
  return json::record<RecentPc>("RecentPc", json::field("id", &RecentPc::id),
                                json::field("name", &RecentPc::name), json::defaulted("os", &RecentPc::os),
                                json::defaulted("last", &RecentPc::last),
                                json::defaulted("renamed", &RecentPc::renamed));
}

inline auto describe(protocol::json::Tag<Settings>) {
  namespace json = protocol::json;
  return json::record<Settings>("Settings", json::field("server", &Settings::server),
                                json::defaulted("name", &Settings::name),
                                json::defaulted("recent", &Settings::recent));
}

// "settings.json" in this system's folder of the user's own files, beside the host identity
// file; none when no home folder is known.
std::optional<std::filesystem::path> settings_path();

core::Result<Settings> read_settings(std::string_view text);
// The file's text: pretty JSON, two blanks of indentation, no line break at the end.
std::string settings_text(const Settings& settings);

// The settings in the file at `path`; the defaults when there is no path, no readable file or no
// valid settings in it.
Settings load_settings(const std::optional<std::filesystem::path>& path);

// Writes the file at `path` through a new file in the same folder that then replaces it, so a
// crash or a full disk never leaves half a file. Creates the folder when missing.
core::Status store_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace tovanel::ui
