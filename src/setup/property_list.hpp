#pragma once
// The launchd property lists that the macOS set-up writes: the login-window helper's and the
// start-at-sign-in entry's, both naming the app bundle that holds the running program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::setup {

// The nearest app bundle holding `path`: the path itself or the first of its parent folders whose
// name has the extension "app" (".app" alone has none).
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& path);

// `text` for XML: "&", "<" and ">" escaped, in that order; quotes stay as they are.
std::string xml_escape(std::string_view text);
// A launchd property list: its declaration lines, then each entry line indented by two blanks
// inside the dictionary, every line ending in a line feed.
std::string property_list(const std::vector<std::string>& entries);
// A `string` element holding `value`, escaped for XML.
std::string string_element(std::string_view value);

}  // namespace tovanel::setup
