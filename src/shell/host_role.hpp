#pragma once
// The window-less host (`tovanel host`): shares this computer without a window for automated
// checks and prints what happens as line records on standard output. It runs until the process
// is ended from outside.

#include "core/error.hpp"
#include "session/host/host.hpp"
#include "shell/roles.hpp"

#include <string>

namespace tovanel::shell {

// What every window-less role hosts with: the server (`role_server`), this one-time password,
// the context's save folder, name and clipboard switch, and no repaint.
session::HostConfig host_config(const RoleContext& context, std::string password);

// Starts hosting on the context's runtime; without a server set, hosting that tries none and is
// Offline with `no_server_message` for good.
session::HostHandle start_role_hosting(RoleContext& context, session::HostConfig config);

core::Status run_host_role(RoleContext& context);

}  // namespace tovanel::shell
