/*
 * Carries out the set-up commands and runs the host that serves the login window.
 * `run_service_role` and `run_autostart_role` do one action or print one record and return.
 * `run_agent_role` instead starts hosting through `start_login_window_host` and holds the handle
 * until the process is ended.
 */
#include "shell/setup_roles.hpp"

#include "core/log.hpp"
#include "core/switches.hpp"
#include "protocol/identity.hpp"
#include "protocol/line_protocol.hpp"
#include "protocol/one_time_password.hpp"
#include "setup/login_window.hpp"
#include "setup/sign_in.hpp"
#include "setup/user_files.hpp"
#include "shell/host_role.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tovanel::shell {

core::Status run_service_role(RoleContext& context) {
  // This throws for any other command, so the function must be reached through the role table,
  // which pairs it with "service".
  const auto& args = std::get<command::Service>(*context.cli.command);
  platform::System& system = context.system;
  if (args.action == "install") {
    // Where there is no login window, that is the answer, whatever else is missing.
    if (auto plist = setup::login_window_plist_path(system); !plist) return std::move(plist).error();
    // A path given on the command line wins over the current user's own file.
    const auto identity = args.identity ? args.identity : setup::user_host_file(system);
    if (!identity) return core::Error("no identity file");
    return setup::install_login_window_helper(system, *identity);
  }
  if (args.action == "uninstall") {
    setup::uninstall_login_window_helper(system);
    return {};
  }
  if (args.action == "status")
    return protocol::print_record(protocol::service_record(setup::login_window_helper_status(system)));
  return core::Error("unknown service action");
}

core::Result<session::HostHandle> start_login_window_host(RoleContext& context) {
  // Checked before the process-wide settings below, so a system without a login window gets its
  // error with nothing changed.
  if (auto agents = context.system.login_window_agents_folder(); !agents) return std::move(agents).error();

  const auto identity = context.system.install_folder() / setup::IDENTITY_FILE_NAME;
  ::setenv(protocol::host_file_env, identity.c_str(), 1);
  // The host file and the two switches apply to the whole process and are set before hosting
  // starts, so that the host runs with them from its beginning.
  protocol::use_host_file(identity);
  core::NO_SOUND_CAPTURE = true;
  core::LOGIN_WINDOW_AGENT = true;

  // Two random passwords are joined into one, twice as long as the usual one-time password.
  session::HostConfig config =
      host_config(context, protocol::random_password(protocol::ONE_TIME_PASSWORD_LENGTH) +
                               protocol::random_password(protocol::ONE_TIME_PASSWORD_LENGTH));
  config.kept_id = true;
  session::HostHandle handle = start_role_hosting(context, std::move(config));
  core::logger("tovanel")->info("service helper running");
  return handle;
}

core::Status run_agent_role(RoleContext& context) {
  auto handle = start_login_window_host(context);
  if (!handle) return std::move(handle).error();
  // The service manager ends the helper; until then hosting runs by itself.
  for (;;) {
    // The loop has no exit, which keeps `handle` alive; returning would destroy it.
    std::this_thread::sleep_for(std::chrono::hours(1));
    (void)handle->status();
  }
}

core::Status run_autostart_role(RoleContext& context) {
  const auto& args = std::get<command::Autostart>(*context.cli.command);
  if (args.action == "on" || args.action == "off") {
    if (auto set = setup::set_open_at_sign_in(context.system, args.action == "on"); !set) return set;
  }
  // The state is read back, not copied from the request, so after "on" the record shows what the
  // system reports. An action other than "on" or "off" changes nothing and just prints it.
  return protocol::print_record(protocol::autostart_record(setup::open_at_sign_in_enabled(context.system)));
}

}  // namespace tovanel::shell
