#pragma once
// Role dispatch: every way the program can run, and the function that runs it.

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/system.hpp"
#include "shell/cli.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tovanel::shell {

// What start-up prepares for the role it runs.
struct RoleContext {
  const Cli& cli;
  // One multi-threaded runtime per process. The window takes it over; otherwise it lives until
  // the role returns, and dropping it stops every task still on it.
  std::unique_ptr<core::Runtime>& runtime;
  // The system the set-up roles work on.
  platform::System& system;
  // The folder for received files: --save-dir, else `default_save_folder`.
  std::filesystem::path save_dir;
  // --name as typed, empty when absent: what the window receives (it cleans the name itself).
  std::string name;
  // The name the window-less roles' sessions show the other side: `name` cleaned.
  std::string display_name;
  // The window-less roles keep the real clipboard out of their sessions unless --clipboard.
  bool clipboard_off = true;
};

// The prepared context for a command line: this computer's system, the save folder, both forms of
// the name and the clipboard switch.
RoleContext make_role_context(const Cli& cli, std::unique_ptr<core::Runtime>& runtime);

// The repaint callback of the window-less roles, which have nothing to repaint.
std::function<void()> new_noop_repaint();

// The signalling server of the window-less roles: --server or TOVANEL_SERVER, else the built-in
// one. While that is only a placeholder (`session::server_set`) they try none and say instead
// `no_server_message`: that none is set and where to set one.
std::string role_server(const Cli& cli);
std::string no_server_message();

using RoleFunction = core::Status (*)(RoleContext&);

struct Role {
  std::string_view command;  // "window" for no subcommand, else the subcommand's name
  RoleFunction run;
};

// Every role, one entry each.
std::span<const Role> roles();

// The role that `cli` asks for.
const Role& role_for(const Cli& cli);

// Runs the role that the context's command line asks for.
core::Status run_role(RoleContext& context);

}  // namespace tovanel::shell
