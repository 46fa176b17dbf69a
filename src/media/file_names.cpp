/*
 * Turns a name sent by the other side into a free path in a local folder. received_file_name
 * reduces the text to one harmless component limited in characters; unique_path then limits it in
 * bytes and numbers it until both the file and its partial file are absent. unique_path does no
 * cleaning of its own, so a foreign name has to go through received_file_name first. Nothing is
 * created here, so the answer holds only for the moment of the check.
 */
#include "media/file_names.hpp"

#include "media/utf8.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>

namespace tovanel::media {

namespace {

constexpr std::size_t received_name_max_chars = 200;

// Besides the ASCII control characters this covers DEL and the C1 range, 0x7F to 0x9F.
bool forbidden_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return false;
  }
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares without regard to ASCII case, and takes COM or LPT only with exactly one digit after
// it: "com1" matches, "com10" does not.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) c = ascii_upper(c);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain)
    if (upper == r) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool taken(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// "stem" + middle + "extension" cut to fit one component together with the partial suffix.
// The stem is cut first; when even an empty stem would not leave room for the extension, the
// whole name is cut as if it had none.
std::string fitted_name(std::string_view stem, std::string_view middle, std::string_view extension) {
  // 255 bytes less the 5 of ".part" leaves 250, so the partial path fits as well.
  const std::size_t budget = file_name_max_bytes - partial_suffix.size();
  if (stem.size() + middle.size() + extension.size() <= budget) {
    return std::string(stem) + std::string(middle) + std::string(extension);
  }
  // Strictly less, so at least one byte is left for the stem. With " (2)" and ".txt" the stem may
  // keep 242 bytes.
  if (middle.size() + extension.size() < budget) {
    const std::string_view cut = utf8::cut_to_bytes(stem, budget - middle.size() - extension.size());
    // The cut can come out empty when the stem's first character needs more bytes than are left.
    if (!cut.empty()) return std::string(cut) + std::string(middle) + std::string(extension);
  }
  const std::string whole = std::string(stem) + std::string(extension);
  return std::string(utf8::cut_to_bytes(whole, budget - middle.size())) + std::string(middle);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = utf8::next(name, pos);
    utf8::append(out, forbidden_in_name(c) ? U'_' : c);
  }
  return out;
}

std::string received_file_name(std::string_view name) {
  // Both separators count, whatever the local system uses, so "a\b/c.txt" gives "c.txt".
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string sanitized = sanitize_file_name(name);
  std::string_view trimmed = utf8::trim_white_space(sanitized);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);

  // Counts characters, not bytes: 200 of them can take up to 800 bytes in UTF-8, which is why
  // fitted_name cuts again.
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < trimmed.size() && chars < received_name_max_chars; ++chars) {
    utf8::append(kept, utf8::next(trimmed, pos));
  }
  // Reached by names such as "docs/" or "...", where nothing is left after trimming.
  if (kept.empty()) return "file";

  // The stem ends at the first dot here, unlike in unique_path, so "con.tar.gz" is tested as "con"
  // and becomes "_con.tar.gz".
  const std::string_view stem = std::string_view(kept).substr(0, kept.find('.'));
  if (is_reserved_device_name(stem)) return "_" + kept;
  return kept;
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" is all stem, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();

  const std::filesystem::path first = folder / fitted_name(stem, "", extension);
  // The partial path is tested too, since a transfer still under way may so far exist only under
  // that name.
  if (!taken(first) && !taken(partial_path(first))) return first;

  std::filesystem::path candidate;
  for (long n = 2; n <= INT_MAX; ++n) {
    candidate = folder / fitted_name(stem, " (" + std::to_string(n) + ")", extension);
    if (!taken(candidate) && !taken(partial_path(candidate))) break;
  }
  // With every number taken the last candidate is returned; creating its partial file then
  // fails because it exists, which refuses the file instead of overwriting one.
  return candidate;
}

std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out.replace_filename(path.filename().string() + std::string(partial_suffix));
  return out;
}

}  // namespace tovanel::media
