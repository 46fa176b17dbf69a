/*
 * Reads small files whole, and writes files either in place or by replacement. A replacement makes
 * the missing parent folders, fills a randomly named temporary beside the target and renames it
 * over the target, so a reader finds the old text or the new, not a part. Making and recognising
 * temporary names follow one pattern, by which the cleanup finds what an interrupted replacement
 * left behind.
 */
#include "core/files.hpp"
#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tovanel::core {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int error) {
  return std::strerror(error);
}

// One write may take only part of the data, so the loop drops what was taken and goes on. On
// false, errno still holds the cause.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name no other writer picks: 16 hexadecimal digits from the system's random source.
std::string random_tag() {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // If the random source fails, the unfilled bytes stay zero: the tag keeps its 16 digits, and
    // the exclusive open still refuses a taken name.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string tag;
  for (std::uint8_t b : bytes) {
    std::array<char, 3> two{};
    std::snprintf(two.data(), two.size(), "%02x", b);
    tag += two.data();
  }
  return tag;
}

// A replacement's temporary file beside `path`: "{name}.{16 hexadecimal digits}.tmp".
constexpr std::size_t TAG_DIGITS = 16;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

fs::path temp_path_for(const fs::path& path) {
  fs::path temp = path;
  temp += "." + random_tag() + std::string(TEMP_SUFFIX);
  return temp;
}

bool is_temp_name_of(std::string_view name, std::string_view base) {
  // The exact length comes first: it keeps the index below in range and the prefix and suffix from
  // overlapping. For the base "a.txt" it is 5 + 1 + 16 + 4 = 26.
  if (name.size() != base.size() + 1 + TAG_DIGITS + TEMP_SUFFIX.size()) return false;
  if (!name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(TEMP_SUFFIX)) return false;
  const std::string_view tag = name.substr(base.size() + 1, TAG_DIGITS);
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Recurses to the parent first, since mkdir makes one level. With only "a" present, "a/b/c" makes
// "a/b", then "a/b/c"; existing folders keep their mode.
Status create_private_folders(const fs::path& folder) {
  std::error_code ignored;
  if (folder.empty() || fs::is_directory(folder, ignored)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto made = create_private_folders(folder.parent_path()); !made) return made;
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  // Saved at once, because the folder check below may change errno.
  const int error = errno;
  // Another writer may have made it meanwhile.
  if (error == EEXIST && fs::is_directory(folder, ignored)) return {};
  if (error == EEXIST) return Error(folder.string() + " is not a folder");
  return Error(system_error_text(error)).context("could not create the folder " + folder.string());
}

FileText read_small_file(const fs::path& path, std::size_t max_size) {
  // Non-blocking so that a FIFO planted at the path cannot hang the reader.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {ReadState::Missing, {}, system_error_text(e)};
    return {ReadState::Unreadable, {}, system_error_text(e)};
  }
  Fd fd(raw);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {ReadState::Unreadable, {}, system_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return {ReadState::Unreadable, {}, "not a regular file"};
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadState::Unreadable, {}, system_error_text(errno)};
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked as the text grows, so less than one buffer is held beyond the limit; exactly
    // max_size bytes still pass.
    if (text.size() > max_size) return {ReadState::Unreadable, {}, "the file is too large"};
  }
  return {ReadState::Read, std::move(text), {}};
}

// Truncates in place, so a failure midway leaves a partial file. The mode, narrowed by the umask,
// counts only when the file is created.
Status write_file(const fs::path& path, std::string_view text, unsigned mode) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (raw < 0) return Error(system_error_text(errno)).context("could not create " + path.string());
  Fd fd(raw);
  if (!write_all(fd.get(), text))
    return Error(system_error_text(errno)).context("could not write " + path.string());
  if (fd.close() != 0) return Error(system_error_text(errno)).context("could not write " + path.string());
  return {};
}

Status replace_private_file(const fs::path& path, std::string_view text) {
  return replace_file(path, text, 0600);
}

Status replace_file(const fs::path& path, std::string_view text, unsigned mode) {
  if (path.filename().empty()) return Error("the path names no file");
  if (path.has_parent_path())
    if (auto made = create_private_folders(path.parent_path()); !made) return made;

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = temp_path_for(path);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return Error(system_error_text(errno));
  }
  if (raw < 0) return Error(system_error_text(EEXIST));
  Fd fd(raw);

  // Callers pass errno as the argument, so it is read before unlink can overwrite it.
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return Error(system_error_text(error));
  };
  // The creation mode is narrowed by the umask; the file must end up with exactly its mode.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (!write_all(fd.get(), text)) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; the file is already in place if this fails.
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A temporary still being written matches too, and removing it makes its writer's rename fail, so
// no replacement of this path may be running.
void remove_replacement_leftovers(const fs::path& path) {
  const std::string base = path.filename().string();
  if (base.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(path.has_parent_path() ? path.parent_path() : fs::path("."), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!is_temp_name_of(it->path().filename().string(), base)) continue;
    std::error_code ignored;
    // symlink_status looks at the entry itself, so a link or folder with a matching name stays.
    if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
  }
}

}  // namespace tovanel::core
