#include "ui/settings_file.hpp"

#include "shell/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tovanel::ui {

namespace fs = std::filesystem;

namespace {

core::Error errno_error(const std::string& what) {
  return core::Error(std::strerror(errno)).context(what);
}

}  // namespace

std::optional<fs::path> settings_path() {
  const auto home = shell::home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "Tovanel" / "settings.json";
}

core::Result<Settings> read_settings(std::string_view text) {
  return protocol::json::read<Settings>(text);
}

std::string settings_text(const Settings& settings) {
  return protocol::json::write_pretty(settings);
}

Settings load_settings(const std::optional<fs::path>& path) {
  // Only a plain file: a folder or a pipe at that place would fail or hang the read.
  std::error_code error;
  if (!path || !fs::is_regular_file(*path, error)) return {};
  std::string text;
  try {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
  } catch (const std::ios_base::failure&) {
    return {};
  }
  auto read = read_settings(text);
  if (!read) return {};
  return std::move(*read);
}

core::Status store_settings(const fs::path& path, const Settings& settings) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const std::string text = settings_text(settings);

  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("could not create a file beside " + path.string());
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = errno_error("could not write " + path.string());
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace tovanel::ui
