#pragma once
// The set-up roles of the command line: `service`, which installs, removes or queries the
// login-window helper (install and uninstall as root); `agent`, the helper itself as the service
// manager starts it at the login window: it hosts under the computer's kept ID with the lasting
// password from the system-wide identity file, without sound, and with the login-window input
// path; and `autostart`, which switches or queries the start-at-sign-in entry.

#include "core/error.hpp"
#include "session/host/host.hpp"
#include "shell/roles.hpp"

namespace tovanel::shell {

// ACTION "install" (from --identity, else this user's identity file), "uninstall" or "status"
// ("SERVICE installed" or "SERVICE not installed").
core::Status run_service_role(RoleContext& context);

// The helper's start: points every identity operation at the system-wide identity file, sets
// the login-window switches and starts hosting with a one-time password of two codes of six that
// nobody is shown. Fails where the system has no login window.
core::Result<session::HostHandle> start_login_window_host(RoleContext& context);

// `start_login_window_host`, then hosting until the process is ended from outside.
core::Status run_agent_role(RoleContext& context);

// `tovanel autostart ACTION`: "on" and "off" switch the entry; every word then prints
// "AUTOSTART on" or "AUTOSTART off".
core::Status run_autostart_role(RoleContext& context);

}  // namespace tovanel::shell
