#pragma once
// The user's home folder, decided in one place for everything that keeps files there: HOME when
// it holds an absolute path, else the user database's entry for the user running the program.
// Never a relative path: with neither, there is no home folder.

#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tovanel::core {

// The rule on given values: `home_env` is HOME (none when unset), `user_database` the home
// directory the user database lists (none when it lists none). Fails with "no home folder".
Result<std::filesystem::path> home_folder_from(const std::optional<std::string>& home_env,
                                               const std::optional<std::string>& user_database);

// The rule on this process's HOME and the user database.
Result<std::filesystem::path> home_folder();

// The folder for received files unless one is chosen: the home folder joined with "Downloads",
// or "." when no home folder is known.
std::filesystem::path default_save_folder();

}  // namespace tovanel::core
