#pragma once
// Small files read whole, and the files the program keeps for itself (the identity file, the
// settings, the start-at-sign-in entry): reading never waits on a named pipe, and writing
// replaces the file whole, never through a link or a pipe planted at its place, with exactly
// the mode it should have, so that a secret is never readable by others, not even for a moment.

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
// and never through a link, then gives it exactly `mode` (whatever the umask) and renames it over
// `path`: whatever stood there (a link, a named pipe) is replaced, never written through or
// waited on. Creates missing parent folders, owner only (0700). On failure nothing is left
// behind and `path` is untouched.
Status replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode);

// Makes `folder` and its missing parents, each owner only; the umask can narrow that further
// but never widen it. Reports nothing: a folder that could not be made shows in the failure to
// make a file in it.
void create_private_folders(const std::filesystem::path& folder);

// `replace_file` for a file only its owner may read and write (0600).
Status replace_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tovanel::core
