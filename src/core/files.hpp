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
// behind and `path` is untouched. The error is the system's text, or for a folder on the way
// that is missing and cannot be made, or is something other than a folder, a text naming it:
// "could not create the folder {folder}" with the system's text as cause, "{folder} is not a
// folder".
Status replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode);

// Makes `folder` and its missing parents, each owner only; the umask can narrow that further
// but never widen it. The error names the folder that could not be made, as `replace_file`'s.
Status create_private_folders(const std::filesystem::path& folder);

// `replace_file` for a file only its owner may read and write (0600).
Status replace_private_file(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files that replacements of `path` left beside it when they were cut
// short (the process killed, the power gone): only `replace_file`'s names for `path`, only
// regular files. For a writer that holds `path` alone, since another writer's replacement in
// progress would lose its file.
void remove_replacement_leftovers(const std::filesystem::path& path);

}  // namespace tovanel::core
