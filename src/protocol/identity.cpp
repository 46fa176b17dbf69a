#include "protocol/identity.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json.hpp"
#include "protocol/pake.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tovanel::protocol {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tovanel::unattended";
constexpr std::size_t secret_bytes = 32;
// Far above any identity record; a bigger file is not one of ours.
constexpr std::size_t max_file_size = 1 << 20;

std::string system_error_text(int error) {
  return std::strerror(error);
}

std::string fresh_secret() {
  std::array<std::uint8_t, secret_bytes> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry a late write error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

enum class ReadState { Missing, Unreadable, Read };
struct FileText {
  ReadState state;
  std::string text;  // when Read
  std::string why;   // when Unreadable
};

FileText read_file(const fs::path& path) {
  // Non-blocking so that a FIFO planted at the path cannot hang the host.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int e = errno;
    // Also missing when a folder on the way is a plain file: nothing is there to keep.
    if (e == ENOENT || e == ENOTDIR) return {ReadState::Missing, {}, {}};
    return {ReadState::Unreadable, {}, system_error_text(e)};
  }
  Fd fd(raw);
  struct stat st {};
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
    if (text.size() > max_file_size) return {ReadState::Unreadable, {}, "the file is too large"};
  }
  return {ReadState::Read, std::move(text), {}};
}

std::string utc_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 32> out{};
  std::size_t n = std::strftime(out.data(), out.size(), "%Y%m%dT%H%M%SZ", &tm);
  return std::string(out.data(), n);
}

// Moves an identity file that cannot be used out of the way, to "<name>.bad-<UTC time>" in the
// same folder, never replacing an earlier one. Gives the new path.
core::Result<fs::path> move_aside(const fs::path& path) {
  const std::string base = path.filename().string() + ".bad-" + utc_timestamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt + 1);
    fs::path target = path.parent_path() / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return core::Error(system_error_text(errno));
  }
  return core::Error("too many earlier copies");
}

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

// Writes `text` to a new file with a unique name beside `path`, created owner-only from the start
// and never through a link, then renames it over `path`. Nothing is left behind on failure.
core::Status replace_file(const fs::path& path, std::string_view text) {
  if (path.filename().empty()) return core::Error("the path names no file");
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    std::array<std::uint8_t, 8> tag{};
    random_bytes(tag);
    temp = path;
    temp += "." + hex_encode(tag) + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return core::Error(system_error_text(errno));
  }
  if (raw < 0) return core::Error(system_error_text(EEXIST));
  Fd fd(raw);

  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return core::Error(system_error_text(error));
  };
  // The creation mode is narrowed by the umask; the file must end up exactly owner read/write.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), text)) return fail(errno);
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

}  // namespace

auto describe(json::Tag<Stored>) {
  return json::record<Stored>(
      "Stored", json::field("id", &Stored::id), json::defaulted("secret", &Stored::secret),
      json::field("fixed", &Stored::fixed), json::field("fixed_id", &Stored::fixed_id));
}

std::string write_stored(const Stored& record) {
  return json::write_pretty(record);
}

core::Result<Stored> read_stored(std::string_view text) {
  return json::read<Stored>(text);
}

std::optional<fs::path> host_file_path() {
  if (const char* over = std::getenv("TOVANEL_HOST_FILE")) return fs::path(over);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    std::array<char, 4096> buffer{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / "Tovanel" / "remote-desktop-host.json";
}

HostIdentity::HostIdentity(std::optional<fs::path> path) : path_(std::move(path)) {}

core::Status HostIdentity::write(const Stored& record) {
  if (!path_) return {};
  auto written = blocked_ ? core::Status(core::Error(*blocked_)) : replace_file(*path_, write_stored(record));
  if (!written) {
    auto error = std::move(written).error().context("could not save " + path_->string());
    core::logger(log_target)->warn("{}", error.to_string());
    return error;
  }
  return {};
}

Stored& HostIdentity::loaded() {
  if (cache_) return *cache_;
  Stored record;
  if (path_) {
    FileText file = read_file(*path_);
    std::string why = file.why;
    if (file.state == ReadState::Read) {
      auto parsed = read_stored(file.text);
      if (parsed) {
        record = std::move(*parsed);
      } else {
        // The reader's text is not logged: it may quote a part of the file.
        file.state = ReadState::Unreadable;
        why = "it does not hold an identity record";
      }
    }
    if (file.state == ReadState::Unreadable) {
      // A kept ID or lasting-password secret may still be in there: keep the file for the user
      // instead of writing over it.
      auto moved = move_aside(*path_);
      if (moved) {
        core::logger(log_target)
            ->warn("could not read {}: {}; moved it to {} and started a new identity", path_->string(), why,
                   moved->string());
      } else {
        core::logger(log_target)
            ->warn("could not read {}: {}; could not move it aside either: {}", path_->string(), why,
                   moved.error().to_string());
        blocked_ = "the file there could not be read or moved aside";
      }
    }
  }
  if (record.secret.size() < secret_bytes) {
    record.secret = fresh_secret();
    record.id.reset();
    cache_ = record;
    (void)write(*cache_);
  } else {
    cache_ = std::move(record);
  }
  return *cache_;
}

KeptIdentity HostIdentity::kept_identity() {
  std::lock_guard lock(mutex_);
  const Stored& record = loaded();
  return {record.id, record.secret};
}

void HostIdentity::save_kept_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  Stored& record = loaded();
  if (record.id && *record.id == id) return;
  record.id = std::string(id);
  (void)write(record);
}

std::optional<std::string> HostIdentity::lasting_secret() {
  std::lock_guard lock(mutex_);
  const Stored& record = loaded();
  if (record.id && record.fixed && record.fixed_id && *record.fixed_id == *record.id) return record.fixed;
  return std::nullopt;
}

core::Status HostIdentity::set_lasting_password(std::optional<std::string_view> password) {
  std::lock_guard lock(mutex_);
  Stored& record = loaded();
  Stored next = record;
  if (!password) {
    next.fixed.reset();
    next.fixed_id.reset();
  } else {
    if (core::utf8::length(*password) < min_lasting_password_chars) {
      return core::Error("Use at least " + std::to_string(min_lasting_password_chars) + " characters.");
    }
    if (!record.id) return core::Error("Wait until this computer is online, then try again.");
    next.fixed = fixed_secret(*password, *record.id);
    next.fixed_id = record.id;
  }
  if (auto written = write(next); !written) {
    return std::move(written).error().context(password ? "The lasting password could not be saved"
                                                       : "The lasting password could not be turned off");
  }
  record = std::move(next);
  return {};
}

HostIdentity& host_identity() {
  static HostIdentity instance(host_file_path());
  return instance;
}

}  // namespace tovanel::protocol
