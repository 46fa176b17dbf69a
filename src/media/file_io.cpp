/*
 * Thin wrappers over POSIX calls that turn a failure into an error carrying errno's text and
 * number. A descriptor comes from one of the two open functions, is owned by a move-only OpenFile,
 * and is lent to write_all or read_some, which retry when a signal interrupts them. The rename
 * works on paths alone and hands back the bare error number.
 */
#include "media/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tovanel::media {

core::Error os_error(int err) {
  return core::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void OpenFile::close() {
  // Zero is a valid descriptor, so only negative values mean "none"; resetting to -1 makes a
  // second close harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<OpenFile> create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  return OpenFile(fd);
}

core::Result<OpenFile> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return OpenFile(fd);
}

core::Status write_all(const OpenFile& file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes written leaves 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::size_t> read_some(const OpenFile& file, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(file.fd(), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Only errors that can mean the flag is unsupported reach the fallback; others, such as EEXIST,
  // are final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace flag: look first, then move.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace tovanel::media
