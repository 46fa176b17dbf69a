#include "shell/host_file_lock.hpp"

#include "core/log.hpp"

namespace tovanel::shell {

HostFileHold hold_host_file() {
  const auto& file = protocol::host_identity().path();
  // An empty path names no file: the identity lives in memory, new for each process.
  if (!file || file->empty()) return std::nullopt;
  auto taken = protocol::lock_host_file(*file);
  if (auto* held = std::get_if<protocol::HostFileHeld>(&taken)) return *held;
  if (auto* error = std::get_if<core::Error>(&taken)) {
    // A folder that cannot be written still lets this computer be hosted, as before.
    core::logger("tovanel")->warn("hosting without the lock of {}: {}", file->string(), error->to_string());
    return std::nullopt;
  }
  return std::move(std::get<protocol::HostFileLock>(taken));
}

std::string holder_text(const protocol::HostFileHeld& held) {
  return held.pid > 0 ? " (process " + std::to_string(held.pid) + ")" : std::string();
}

}  // namespace tovanel::shell
