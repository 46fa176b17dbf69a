#pragma once
// One process at a time hosts under this computer's identity file: the window and the window-less
// host take the file's lock before they start hosting under the kept ID, and hold it until they
// end. A second one finds it held and ends, saying that the program is already running.

#include "protocol/identity.hpp"

#include <optional>
#include <string>
#include <variant>

namespace tovanel::shell {

// What taking the lock gave: the lock, held as long as the value lives, or none where there is
// nothing to hold (the identity lives in memory only, or the lock file can be neither made nor
// locked, which is logged and leaves hosting to go on without it); or the process that holds it.
using HostFileHold = std::variant<std::optional<protocol::HostFileLock>, protocol::HostFileHeld>;

// Takes the lock of the identity file that the process-wide store uses.
HostFileHold hold_host_file();

// " (process N)" for the process that holds the lock; empty when it is not known.
std::string holder_text(const protocol::HostFileHeld& held);

}  // namespace tovanel::shell
