#pragma once
// The window-less host (`tovanel host`): shares this computer without a window for automated
// checks and prints what happens as line records on standard output. It runs until the process
// is ended from outside.

#include "core/error.hpp"
#include "shell/roles.hpp"

namespace tovanel::shell {

core::Status run_host_role(RoleContext& context);

}  // namespace tovanel::shell
