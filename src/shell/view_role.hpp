#pragma once
// The window-less viewer (`tovanel view`): connects to a computer by ID and password without a
// window, waits for enough pictures and the requested chat and file exchanges, prints the OK
// record, saves the last picture on request and ends; the session's end and the time-out end it
// with an error.

#include "core/error.hpp"
#include "shell/roles.hpp"

namespace tovanel::shell {

core::Status run_view_role(RoleContext& context);

}  // namespace tovanel::shell
