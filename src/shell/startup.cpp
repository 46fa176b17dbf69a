#include "shell/startup.hpp"

#include "core/debug_text.hpp"
#include "core/home.hpp"
#include "core/memory.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "platform/system.hpp"
#include "protocol/identity.hpp"
#include "setup/user_files.hpp"
#include "shell/cli.hpp"
#include "shell/roles.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tovanel::shell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Installs logging as `options` ask; a log file that cannot be opened means standard error,
// without a word about it.
void install_logging(const core::LogFilter& filter, core::LogOptions options) {
  if (core::init_logging(filter, options)) return;
  options.file.reset();
  (void)core::init_logging(filter, options);
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

core::LogFilter log_filter_from_env(const std::optional<std::string>& value,
                                    std::string_view default_filter) {
  if (!value || !core::is_valid_utf8(*value)) return core::LogFilter::parse_lenient(default_filter);
  return core::LogFilter::parse_lenient(*value);
}

std::string_view default_log_filter(const Cli& cli) {
  if (cli.command && std::holds_alternative<command::View>(*cli.command)) return VIEW_LOG_FILTER;
  return DEFAULT_LOG_FILTER;
}

bool color_from_env(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty() || !core::is_valid_utf8(*no_color);
}

bool logs_to_service_file(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "service" || args.front() == "agent");
}

core::LogOptions log_options(const std::vector<std::string>& args, const std::optional<std::string>& no_color,
                             const std::filesystem::path& install_folder) {
  core::LogOptions options;
  if (logs_to_service_file(args)) {
    options.file = (install_folder / SERVICE_LOG_FILE).string();
    options.color = false;
  } else {
    options.color = color_from_env(no_color);
  }
  return options;
}

std::string error_report(const core::Error& error) {
  // Each message of the chain is one line, whatever text from the server or the other computer
  // it names: it can neither add a line of its own nor write control sequences to a terminal.
  // Texts that were escaped where they came in are not escaped again.
  std::string out = "Error: " + core::controls_escaped(error.message()) + "\n";
  const auto& chain = error.chain();
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) out += "    " + core::controls_escaped(chain[i]) + "\n";
  }
  return out;
}

int run_main(const std::vector<std::string>& args) {
  // A closed pipe or socket is reported as a failed write to whoever writes, instead of
  // ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  core::tune_allocator();

  platform::System& system = platform::this_system();
  auto parsed = parse_cli(args, env(SERVER_ENV));
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_all(exit->status == 0 ? stdout : stderr, exit->text);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  install_logging(log_filter_from_env(env(LOG_ENV), default_log_filter(cli)),
                  log_options(args, env(NO_COLOR_ENV), system.install_folder()));

  // The login-window helper and its installer run as root on files of their own; every other
  // role works on the user's.
  const bool system_role = cli.command && (std::holds_alternative<command::Service>(*cli.command) ||
                                           std::holds_alternative<command::Agent>(*cli.command));
  if (!system_role)
    if (auto home = core::home_folder()) setup::move_earlier_user_files(system, *home);
  protocol::use_host_file(setup::user_host_file(system));

  std::unique_ptr<core::Runtime> runtime;
  try {
    runtime = std::make_unique<core::Runtime>();
  } catch (const std::exception& e) {
    write_all(stderr, error_report(core::Error(e.what()).context("could not start the async runtime")));
    return 1;
  }

  RoleContext context = make_role_context(cli, runtime);
  const core::Status result = run_role(context);
  runtime.reset();
  if (!result) {
    write_all(stderr, error_report(result.error()));
    return 1;
  }
  return 0;
}

}  // namespace tovanel::shell
