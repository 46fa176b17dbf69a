#pragma once
// What every role shares: logging set up from the environment, the
// report of a role's error on standard error, and the whole start-up that `main` runs.

#include "core/error.hpp"
#include "core/log.hpp"
#include "shell/cli.hpp"
#include "shell/roles.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::shell {

// Errors from everything, information and above from the program's own targets.
inline constexpr std::string_view DEFAULT_LOG_FILTER = "error,tovanel=info";
// The window-less viewer reports its end itself, as its records and its error line: its log
// shows only what went wrong on the way.
inline constexpr std::string_view VIEW_LOG_FILTER = "error,tovanel=warn";
inline constexpr const char* LOG_ENV = "TOVANEL_LOG";
inline constexpr const char* NO_COLOR_ENV = "NO_COLOR";

// The log of the `service` and `agent` roles, in the system install folder, which start-up never
// creates.
inline constexpr std::string_view SERVICE_LOG_FILE = "service.log";

// The filter from the value of TOVANEL_LOG: `default_filter` when it is unset or not valid
// UTF-8, else its text as it is (an empty text gives an empty filter); unreadable directives are
// left out.
core::LogFilter log_filter_from_env(const std::optional<std::string>& value,
                                    std::string_view default_filter = DEFAULT_LOG_FILTER);

// The filter a command line's role logs with when TOVANEL_LOG does not say.
std::string_view default_log_filter(const Cli& cli);

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 text.
bool color_from_env(const std::optional<std::string>& no_color);

// Whether the process logs to the service log file: only when the first argument is exactly
// "service" or "agent", whatever follows (so "--name x agent" logs to standard error).
bool logs_to_service_file(const std::vector<std::string>& args);

// The log set-up for these arguments: the service log file in `install_folder` when the first
// argument asks for it and the file can be opened, else standard error.
core::LogOptions log_options(const std::vector<std::string>& args, const std::optional<std::string>& no_color,
                             const std::filesystem::path& install_folder);

// "Error: " and the message, then, when there are causes, a blank line, "Caused by:" and one
// indented line per cause, outermost first; every message with its controls escaped
// (`core::controls_escaped`), so each is one line.
std::string error_report(const core::Error& error);

// The whole program: logging, the command line, the runtime, the role. Gives the exit status
// (0 success, 1 a role's error, 2 a usage error). `args` exclude the program's path.
int run_main(const std::vector<std::string>& args);

}  // namespace tovanel::shell
