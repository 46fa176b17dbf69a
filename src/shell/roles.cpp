/*
 * Maps the command line to the function that runs the program and prepares what that function
 * works with. `run_role` asks `role_for`, which gets a name from `command_name`, finds its row in
 * the table, and then calls that row's function with the context. The context holds references to
 * the command line and the runtime pointer, so both must outlive it.
 */
#include "shell/roles.hpp"

#include "core/home.hpp"
#include "core/log.hpp"
#include "protocol/ids.hpp"
#include "session/signal.hpp"
#include "shell/host_role.hpp"
#include "shell/setup_roles.hpp"
#include "shell/view_role.hpp"
#include "shell/window_role.hpp"

#include <array>

namespace tovanel::shell {

namespace {

// The window's self-test is the window too.
const std::array<Role, 7> ROLE_TABLE = {{
    {"window", run_window_role},
    {"service", run_service_role},
    {"agent", run_agent_role},
    {"autostart", run_autostart_role},
    {"host", run_host_role},
    {"view", run_view_role},
    {"ui-test", run_window_role},
}};

// The name returned here must match a row of ROLE_TABLE, so a new subcommand needs both a branch
// here and a row there.
std::string_view command_name(const Cli& cli) {
  if (!cli.command) return "window";
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Service>) return "service";
        if constexpr (std::is_same_v<C, command::Agent>) return "agent";
        if constexpr (std::is_same_v<C, command::Autostart>) return "autostart";
        if constexpr (std::is_same_v<C, command::Host>) return "host";
        if constexpr (std::is_same_v<C, command::View>) return "view";
        if constexpr (std::is_same_v<C, command::UiTest>) return "ui-test";
      },
      *cli.command);
}

}  // namespace

RoleContext make_role_context(const Cli& cli, std::unique_ptr<core::Runtime>& runtime) {
  const std::string name = cli.name.value_or("");
  // The values follow the order of RoleContext's fields. The typed and the cleaned name are both
  // strings, so swapping them would still compile.
  return RoleContext{cli,
                     runtime,
                     platform::this_system(),
                     cli.save_dir.value_or(core::default_save_folder()),
                     name,
                     protocol::clean_name(name),
                     !cli.clipboard};
}

std::function<void()> new_noop_repaint() {
  return [] {};
}

std::string role_server(const Cli& cli) {
  return cli.server.value_or(session::default_server_url());
}

std::string no_server_message() {
  return std::string(session::no_server_text) +
         " Give one with --server ADDRESS or with the environment variable TOVANEL_SERVER.";
}

std::span<const Role> roles() {
  return ROLE_TABLE;
}

const Role& role_for(const Cli& cli) {
  const auto name = command_name(cli);
  for (const auto& r : ROLE_TABLE)
    if (r.command == name) return r;
  // A name without a row gets the first one, so the window's entry must stay at the front.
  return ROLE_TABLE.front();
}

core::Status run_role(RoleContext& context) {
  const Role& role = role_for(context.cli);
  core::logger("tovanel")->debug("starting the {} role", role.command);
  return role.run(context);
}

}  // namespace tovanel::shell
