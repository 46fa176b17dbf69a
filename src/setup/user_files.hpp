#pragma once
// The user's own files: the window's settings and this computer's identity file, in the folder
// that the system keeps a user's files in. Earlier builds for Linux kept them where a Mac does,
// in ~/Library/Application Support/Tovanel; they are moved to the system's folder once, so that
// a computer keeps its ID, its lasting password and its recent computers.

#include "platform/system.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovanel::setup {

// Where earlier builds kept the user's files, below the home folder.
inline constexpr std::string_view EARLIER_USER_FOLDER = "Library/Application Support/Tovanel";

// This computer's identity file for the current user: TOVANEL_HOST_FILE when set, else the one in
// the system's folder of the user's files; none without a home folder.
std::optional<std::filesystem::path> user_host_file(const platform::System& system);

// Moves each of the user's files from the folder of earlier builds below `home` into the
// system's folder when it is there and the system's folder has no file of that name yet. The
// files keep their modes. Logs each file moved, and each that could not be moved (it then stays
// where it was, and the program starts without it).
void move_earlier_user_files(const platform::System& system, const std::filesystem::path& home);

}  // namespace tovanel::setup
