#pragma once
// The window-less host (`tovanel host`): shares this computer without a window for automated
// checks and prints what happens as line records on standard output. It runs until the process
// is ended from outside.

#include "core/error.hpp"
#include "session/host/host.hpp"
#include "shell/roles.hpp"

#include <string>

namespace tovanel::shell {

// What every window-less role hosts with: the server (--server, else the built-in one), this
// one-time password, the context's save folder, name and clipboard switch, and no repaint.
session::HostConfig host_config(const RoleContext& context, std::string password);

core::Status run_host_role(RoleContext& context);

}  // namespace tovanel::shell
