/*
 * Takes the first candidate that passes one shared check, so an empty or relative value counts as
 * none. The rule itself looks nothing up; the process-wide call gathers the values for it.
 */
#include "core/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tovanel::core {

namespace {

bool usable(const std::optional<std::string>& path) {
  return path && !path->empty() && std::filesystem::path(*path).is_absolute();
}

std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure, and 16384 bytes stand in. The strings of `entry` point
  // into this buffer, so the path is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> home_folder_from(const std::optional<std::string>& home_env,
                                               const std::optional<std::string>& user_database) {
  if (usable(home_env)) return std::filesystem::path(*home_env);
  if (usable(user_database)) return std::filesystem::path(*user_database);
  return Error("no home folder");
}

Result<std::filesystem::path> home_folder() {
  const char* value = std::getenv("HOME");
  const auto home = value ? std::optional<std::string>(value) : std::nullopt;
  // The user database is asked only when HOME does not do.
  if (usable(home)) return std::filesystem::path(*home);
  return home_folder_from(home, user_database_home());
}

std::filesystem::path default_save_folder() {
  if (auto home = home_folder()) return *home / "Downloads";
  return ".";
}

}  // namespace tovanel::core
