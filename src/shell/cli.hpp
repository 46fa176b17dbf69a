#pragma once
// The command line of `tovanel`: one top-level command with four global options and a hidden
// --background flag, and six subcommands. `parse_cli` turns the arguments into a `Cli` record
// without running anything, or says what to print and with which status to end (help and
// version: 0, usage errors: 2).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::shell {

inline constexpr std::string_view PROGRAM_NAME = "tovanel";
// Read once, when the command line is parsed, as the server address when --server is absent.
inline constexpr const char* SERVER_ENV = "TOVANEL_SERVER";

// One record per subcommand; each field is the option of the same name with "-" for "_".
namespace command {

struct Service {
  std::string action;
  std::optional<std::filesystem::path> identity;
  bool operator==(const Service&) const = default;
};

struct Agent {
  bool operator==(const Agent&) const = default;
};

struct Autostart {
  std::string action;
  bool operator==(const Autostart&) const = default;
};

struct Host {
  std::optional<std::string> password;
  bool test_pattern = false;
  bool log_input = false;
  std::optional<std::string> auto_reply;
  std::optional<std::filesystem::path> send_file;
  bool kept_id = false;
  std::optional<std::string> unattended_password;
  bool operator==(const Host&) const = default;
};

struct View {
  std::string id;
  std::string password;
  std::uint64_t frames = 30;
  std::uint64_t timeout = 30;  // seconds
  std::optional<std::string> save;
  bool send_test_input = false;
  std::optional<std::string> send_chat;
  std::optional<std::filesystem::path> send_file;
  std::optional<std::string> send_clipboard;
  std::size_t expect_files = 0;
  bool operator==(const View&) const = default;
};

struct UiTest {
  std::string screenshot;
  std::optional<std::string> connect;
  float delay = 3.0f;  // seconds; checked by `ui_test_options`
  std::optional<std::string> chat;
  std::optional<std::string> host_password;
  std::optional<std::string> page;
  std::optional<std::uint32_t> screen;  // 1 = first
  std::optional<std::string> fullscreen;
  bool operator==(const UiTest&) const = default;
};

}  // namespace command

using CliCommand = std::variant<command::Service, command::Agent, command::Autostart, command::Host,
                                command::View, command::UiTest>;

struct Cli {
  std::optional<std::string> server;  // --server, else TOVANEL_SERVER
  std::optional<std::filesystem::path> save_dir;
  std::optional<std::string> name;
  bool clipboard = false;
  bool background = false;  // accepted before the subcommand only; read by nothing
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

// The parse ends the process instead of running a role: help and version print `text` on
// standard output with status 0; a usage error prints it on standard error with status 2.
struct CliExit {
  int status = 0;
  std::string text;
};

using CliParse = std::variant<Cli, CliExit>;

// `args` are the process's arguments without the program's own path. `server_env` is the value
// of TOVANEL_SERVER (none when unset); an empty value counts as unset.
CliParse parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& server_env);

}  // namespace tovanel::shell
