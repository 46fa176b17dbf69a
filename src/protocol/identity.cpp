/*
 * Stores the host's identity record in a small JSON file, and takes a separate lock so that one
 * process at a time hosts under it. Operations on the record take the store's mutex and go through
 * loaded(), which reads the file on first use and answers from the cache afterwards; changes leave
 * through write(). The process-wide store fixes its path when first used, so use_host_file() has
 * to run before that.
 */
#include "protocol/identity.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json.hpp"
#include "protocol/pake.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace tovanel::protocol {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tovanel::unattended";
constexpr std::size_t secret_bytes = 32;

std::string system_error_text(int error) {
  return std::strerror(error);
}

std::string fresh_secret() {
  std::array<std::uint8_t, secret_bytes> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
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
    // RENAME_NOREPLACE makes the test for a taken name and the move one step; a separate test
    // would leave a gap in which another process could create the target.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return core::Error(system_error_text(errno));
  }
  return core::Error("too many earlier copies");
}

}  // namespace

// A missing "secret" reads as empty text, which loaded() then renews; as a required field it would
// refuse the whole record.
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

std::optional<fs::path> host_file_path(const std::optional<fs::path>& config_folder) {
  if (const char* over = std::getenv(host_file_env)) return fs::path(over);
  if (!config_folder) return std::nullopt;
  return *config_folder / host_file_name;
}

HostIdentity::HostIdentity(std::optional<fs::path> path) : path_(std::move(path)) {}

// Logs a failure as well as returning it, because loaded() and save_kept_id() drop the result. A
// memory-only store reports success.
core::Status HostIdentity::write(const Stored& record) {
  if (!path_) return {};
  auto written = blocked_ ? core::Status(core::Error(*blocked_))
                          : core::replace_private_file(*path_, write_stored(record));
  if (!written) {
    auto error = std::move(written).error().context("could not save " + path_->string());
    core::logger(log_target)->warn("{}", error.to_string());
    return error;
  }
  return {};
}

// The reference points into cache_, so callers hold the mutex for as long as they use it. Without
// a usable file the record stays empty, and the secret check below starts a new identity.
Stored& HostIdentity::loaded() {
  if (cache_) return *cache_;
  Stored record;
  if (path_) {
    core::FileText file = core::read_small_file(*path_, max_host_file_size);
    std::string why = file.why;
    if (file.state == core::ReadState::Read) {
      auto parsed = read_stored(file.text);
      if (parsed) {
        record = std::move(*parsed);
      } else {
        // The reader's text is not logged: it may quote a part of the file.
        file.state = core::ReadState::Unreadable;
        why = "it does not hold an identity record";
      }
    }
    if (file.state == core::ReadState::Unreadable) {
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
    // The kept ID was proven with the old secret, so it goes too. fixed and fixed_id stay, which
    // lets lost_lasting_id() still name the ID the password was set for.
    record.id.reset();
    // Cached before the write, so a failed save still leaves one stable secret for the rest of the
    // run.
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

// An ID change leaves fixed and fixed_id alone: with both IDs "123456789", saving "987654321"
// makes lasting_secret() give none and lost_lasting_id() give "123456789".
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

std::optional<std::string> HostIdentity::lost_lasting_id() {
  std::lock_guard lock(mutex_);
  const Stored& record = loaded();
  if (record.fixed && record.fixed_id && record.fixed_id != record.id) return record.fixed_id;
  return std::nullopt;
}

// Builds the change in a copy and takes it over only after the write succeeded, unlike
// save_kept_id(), which changes the cache first and keeps the new ID even when saving fails.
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

// Appends to the file name, giving "remote-desktop-host.json.lock"; the / operator would have
// named a child of the file.
fs::path host_lock_path(const fs::path& identity_file) {
  fs::path lock = identity_file;
  lock += ".lock";
  return lock;
}

namespace {

// The holder's process ID from the start of the lock file; 0 when there is none yet.
long holder_of(int fd) {
  std::array<char, 32> text{};
  const ssize_t n = ::pread(fd, text.data(), text.size() - 1, 0);
  long pid = 0;
  // "4321\n" goes 4, 43, 432, 4321 and stops at the line end. A failed read gives n = -1 and so 0,
  // and the limit keeps the number below 10^12 however many digits follow.
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000000L; ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

}  // namespace

std::variant<HostFileLock, HostFileHeld, core::Error> lock_host_file(const fs::path& identity_file) {
  const fs::path path = host_lock_path(identity_file);
  if (identity_file.has_parent_path())
    if (auto made = core::create_private_folders(identity_file.parent_path()); !made)
      return std::move(made).error().context("could not open " + path.string());
  // No O_TRUNC, since the file may hold the ID of a current holder. O_CLOEXEC matters because an
  // flock lasts while any copy of its descriptor is open: a program started from here could
  // otherwise keep it. O_NOFOLLOW refuses a symbolic link at this name.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Error(system_error_text(errno)).context("could not open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the pread and close below may overwrite errno.
    const int error = errno;
    const long pid = error == EWOULDBLOCK ? holder_of(fd) : 0;
    ::close(fd);
    if (error == EWOULDBLOCK) return HostFileHeld{pid};
    return core::Error(system_error_text(error)).context("could not lock " + path.string());
  }
  // Only a holder writes, so what an earlier holder left is replaced; a reader that comes between
  // the two calls finds no ID and says so.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The lock is already held, so a failure here only costs other processes the holder's ID and is
  // logged, not returned.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    core::logger(log_target)
        ->warn("could not write this process's ID into {}: {}", path.string(), system_error_text(errno));
  return HostFileLock(fd, path);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and drop
// the lock.
HostFileLock::HostFileLock(HostFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HostFileLock& HostFileLock::operator=(HostFileLock&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HostFileLock::~HostFileLock() {
  // Closing the only descriptor of the lock file lets the lock go; the file stays for the next.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct ProcessFile {
  std::mutex mutex;
  // Outer none: no file was named. Outer set with inner none: memory only was chosen, and the
  // environment variable is not consulted.
  std::optional<std::optional<fs::path>> named;
};

ProcessFile& process_file() {
  static ProcessFile file;
  return file;
}

}  // namespace

void use_host_file(std::optional<fs::path> path) {
  ProcessFile& file = process_file();
  std::lock_guard lock(file.mutex);
  file.named = std::move(path);
}

HostIdentity& host_identity() {
  // The initialiser runs once, with other threads waiting for it, so a later use_host_file()
  // changes only the noted name and not this store.
  static HostIdentity instance([] {
    ProcessFile& file = process_file();
    std::lock_guard lock(file.mutex);
    return file.named ? *file.named : host_file_path(std::nullopt);
  }());
  return instance;
}

}  // namespace tovanel::protocol
