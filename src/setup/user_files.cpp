#include "setup/user_files.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "protocol/identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tovanel::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";

// Far above the size of either file.
constexpr std::size_t MAX_USER_FILE_SIZE = 4 * 1024 * 1024;

core::Status system_error(int error) {
  return core::Error(std::strerror(error));
}

// Makes the missing folders of `folder`, owner only, as the program makes them when it writes.
core::Status make_folders(const fs::path& folder) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  }
  return {};
}

// Renames `from` to `to` unless something is there already; across file systems, copies it with
// its mode and removes the original.
core::Status move_file(const fs::path& from, const fs::path& to) {
  if (auto made = make_folders(to.parent_path()); !made) return made;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EXDEV) return system_error(errno);
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) return system_error(errno);
  const core::FileText file = core::read_small_file(from, MAX_USER_FILE_SIZE);
  if (file.state != core::ReadState::Read) return core::Error(file.why);
  if (auto copied = core::replace_file(to, file.text, info.st_mode & 07777); !copied) return copied;
  if (::unlink(from.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace

std::optional<fs::path> user_host_file(const platform::System& system) {
  auto folder = system.config_folder();
  return protocol::host_file_path(folder ? std::optional<fs::path>(*folder) : std::nullopt);
}

void move_earlier_user_files(const platform::System& system, const fs::path& home) {
  const auto folder = system.config_folder();
  if (!folder) return;
  const fs::path earlier = home / EARLIER_USER_FOLDER;
  std::error_code error;
  // Where the system keeps them there already (on a Mac), there is nothing to move.
  if (fs::equivalent(earlier, *folder, error)) return;
  for (const std::string_view name : {SETTINGS_FILE_NAME, protocol::host_file_name}) {
    const fs::path from = earlier / name;
    const fs::path to = *folder / name;
    if (!fs::is_regular_file(fs::symlink_status(from, error))) continue;
    if (fs::exists(fs::symlink_status(to, error))) continue;
    const auto log = core::logger("tovanel");
    if (auto moved = move_file(from, to); moved)
      log->info("moved {} to {}", from.string(), to.string());
    else
      log->warn("could not move {} to {}: {}", from.string(), to.string(), moved.error().to_string());
  }
}

}  // namespace tovanel::setup
