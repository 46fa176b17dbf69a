#pragma once
// Small files read whole and files that hold secrets, for the identity file and its system-wide
// copy: reading never waits on a named pipe, and a secret is never readable by others, not even
// for a moment, nor written through a link planted at its place.

#include "core/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovanel::core {

enum class ReadState { Missing, Unreadable, Read };

struct FileText {
  ReadState state = ReadState::Missing;
  std::string text;  // when Read
  std::string why;   // unless Read: the system's text, or what is wrong with the file
};

// Reads the regular file at `path` whole. Missing also when a folder on the way is a plain file;
// Unreadable for anything that is not a regular file and for more than `max_size` bytes.
FileText read_small_file(const std::filesystem::path& path, std::size_t max_size);

// Writes `text` to the file at `path`, created with `mode` (narrowed by the umask) or truncated.
// Errors: "could not create {path}" or "could not write {path}", caused by the system's text.
Status write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0666);

// Writes `text` to a new file with a unique name beside `path`, created owner read/write only
// (0600) and never through a link, then renames it over `path`. Creates missing parent folders.
// On failure nothing is left behind and `path` is untouched.
Status replace_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tovanel::core
