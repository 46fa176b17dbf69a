#pragma once
// The host identity file "remote-desktop-host.json": the kept computer ID, the random identity
// secret the host proves it with, and the stored form of the lasting password. One process-wide
// cache guarded by one mutex, held across every read and write of the file and across the
// lasting-password derivation.

#include "core/error.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovanel::protocol {

// The identity record, in file order.
struct Stored {
  std::optional<std::string> id;        // the kept ID, none until the server gave one
  std::string secret;                   // 32 random bytes as 64 lowercase hex characters
  std::optional<std::string> fixed;     // fixed_secret of the lasting password and fixed_id
  std::optional<std::string> fixed_id;  // the ID `fixed` was derived with
  bool operator==(const Stored&) const = default;
};

// The file's text: the pretty JSON form, four keys always written in this order.
std::string write_stored(const Stored& record);
// Reads the file's text; any key may be missing, unknown keys are ignored, and a duplicate key,
// a non-string "secret" or any other type or syntax error refuses the whole text.
core::Result<Stored> read_stored(std::string_view text);

// The identity file's name in the folder of the user's own files.
inline constexpr std::string_view host_file_name = "remote-desktop-host.json";

// TOVANEL_HOST_FILE when set (even empty), else "remote-desktop-host.json" in `config_folder`,
// the folder of the user's own files (none without a home folder), else none.
std::optional<std::filesystem::path> host_file_path(
    const std::optional<std::filesystem::path>& config_folder);

struct KeptIdentity {
  std::optional<std::string> id;
  std::string secret;
};

// Names another identity file for every identity operation when set, even to the empty text.
inline constexpr const char* host_file_env = "TOVANEL_HOST_FILE";
// Far above any identity record; a bigger file is not one of ours.
inline constexpr std::size_t max_host_file_size = 1 << 20;

// The minimum length of a lasting password, in Unicode scalar values.
inline constexpr std::size_t min_lasting_password_chars = 8;

// One identity store: the record cached from one file (or memory only, without a path). The
// program uses the process-wide `host_identity()`; tests make their own.
class HostIdentity {
 public:
  explicit HostIdentity(std::optional<std::filesystem::path> path);

  // The file this store keeps; none: memory only.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  KeptIdentity kept_identity();
  // Keeps a new ID and writes the file; the same ID again writes nothing.
  void save_kept_id(std::string_view id);
  // The lasting-password secret, only when it was derived with the kept ID.
  std::optional<std::string> lasting_secret();
  // Sets (or with none, turns off) the lasting password. Fails with a sentence for the user when
  // the password is too short, the computer has no kept ID yet, or the file cannot be written; the
  // record is then unchanged.
  core::Status set_lasting_password(std::optional<std::string_view> password);
  // The ID a lasting password was set for when the kept ID has changed since: that password no
  // longer opens this computer. None when there is no such password.
  std::optional<std::string> lost_lasting_id();

 private:
  Stored& loaded();  // first use: read the file, renew a short secret; mutex held
  core::Status write(const Stored& record);

  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  // Set when a file that could be neither read nor moved aside is in the way: the record then
  // lives in memory only and every write reports this instead of replacing that file.
  std::optional<std::string> blocked_;
  std::optional<Stored> cache_;
};

// Another process holds the lock of an identity file: its process ID as it wrote it, 0 when that
// cannot be read.
struct HostFileHeld {
  long pid = 0;
};

class HostFileLock;

// Takes the lock of `identity_file` (below) without waiting, making the lock file (owner only)
// and its folder when they are missing; the identity file need not exist yet. An error, with the
// system's text, when the lock file can be neither made nor locked.
std::variant<HostFileLock, HostFileHeld, core::Error> lock_host_file(
    const std::filesystem::path& identity_file);

// The lock that keeps one process at a time hosting under an identity file, so that two of them
// never register under one kept ID: an exclusive flock on the file "<identity file>.lock" beside
// it, held until the holder drops it or ends. (The identity file itself is replaced whole at every
// write, so a lock on it would not last.) The holder writes its process ID into the lock file, so
// that a process that finds the lock taken can tell who holds it.
class HostFileLock {
 public:
  HostFileLock(HostFileLock&& other) noexcept;
  HostFileLock& operator=(HostFileLock&& other) noexcept;
  HostFileLock(const HostFileLock&) = delete;
  HostFileLock& operator=(const HostFileLock&) = delete;
  ~HostFileLock();

  // The lock file.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::variant<HostFileLock, HostFileHeld, core::Error> lock_host_file(const std::filesystem::path&);
  HostFileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// The lock file of `identity_file`: the same path with ".lock" added.
std::filesystem::path host_lock_path(const std::filesystem::path& identity_file);

// Names the file of the process-wide store. Start-up calls it before any role runs; a role that
// works on another file calls it again before its first identity operation. Once the store is in
// use, its file stays.
void use_host_file(std::optional<std::filesystem::path> path);
// The process-wide store, on the file that `use_host_file` named last before its first use;
// without one, TOVANEL_HOST_FILE when set, else memory only.
HostIdentity& host_identity();

inline KeptIdentity kept_identity() {
  return host_identity().kept_identity();
}
inline void save_kept_id(std::string_view id) {
  host_identity().save_kept_id(id);
}
inline std::optional<std::string> lasting_secret() {
  return host_identity().lasting_secret();
}
inline core::Status set_lasting_password(std::optional<std::string_view> password) {
  return host_identity().set_lasting_password(password);
}

}  // namespace tovanel::protocol
