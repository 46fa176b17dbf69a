#pragma once
// Names for received files. The name comes from the other computer, so it must never leave
// the save folder, hide behind a reserved device name, overwrite an existing file, or be too
// long for the file system.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovanel::media {

// Linux allows 255 bytes per path component.
inline constexpr std::size_t file_name_max_bytes = 255;
inline constexpr std::string_view partial_suffix = ".part";

// A safe file name for `name` from the other side: only its last component, forbidden and
// control characters replaced, white space and trailing dots trimmed, at most 200
// characters, reserved device names prefixed with "_". Never empty, never "." or "..".
std::string received_file_name(std::string_view name);

// Replaces every control character and each of < > : " / \ | ? * by "_".
std::string sanitize_file_name(std::string_view name);

// A path in `folder` at which neither the file nor its partial file exists yet: the name
// itself, else "stem (2).ext", "stem (3).ext", ... The name is cut (on a character boundary,
// keeping the extension) so that it fits the file system together with its counter and the
// partial suffix. Existence is checked without following symbolic links, so a dangling link
// also counts as taken.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// The temporary path that holds a file's data until it is complete: "<name>.part".
std::filesystem::path partial_path(const std::filesystem::path& path);

}  // namespace tovanel::media
