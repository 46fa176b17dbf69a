#pragma once
// The window role and the window's self-test role: the window gets the runtime, the --server and
// --name of the command line and, for `ui-test`, the self-test's settings.

#include "core/error.hpp"
#include "shell/roles.hpp"

namespace tovanel::shell {

core::Status run_window_role(RoleContext& context);

}  // namespace tovanel::shell
