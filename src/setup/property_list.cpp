/*
 * Builds launchd property lists as plain text and finds the app bundle around a path; values are
 * escaped as they enter an element, because `property_list` joins its entries unchanged.
 */
#include "setup/property_list.hpp"

#include "core/escape.hpp"

namespace tovanel::setup {

namespace fs = std::filesystem;

std::optional<fs::path> app_bundle_of(const fs::path& path) {
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    const std::string name = at.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "app") return at;
    // The parent of the root folder is the root itself, so without this check an absolute path
    // outside any bundle would keep the loop running forever.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  return core::escape_bytes(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}});
}

std::string property_list(const std::vector<std::string>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& entry : entries) out += "  " + entry + "\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::string string_element(std::string_view value) {
  return "<string>" + xml_escape(value) + "</string>";
}

}  // namespace tovanel::setup
