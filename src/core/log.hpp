#pragma once
// Logging: one spdlog logger per target ("tovanel", "tovanel::host", ...), all sharing one
// set of sinks, each at the level that the filter gives its target.
//
// Filter text: directives separated by ",": a bare level ("error") sets the default, and
// "target=level" sets the level of a target and every target below it, so "tovanel=info"
// also covers "tovanel::host" but not "tovanelx". The longest matching target wins.

#include "core/error.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::core {

class LogFilter {
 public:
  static Result<LogFilter> parse(std::string_view text);
  // As `parse`, but a directive that cannot be read is left out instead of refusing the whole
  // text, so that a mistyped TOVANEL_LOG never stops the program.
  static LogFilter parse_lenient(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  static Result<LogFilter> parse_directives(std::string_view text, bool skip_invalid);

  spdlog::level::level_enum default_level_ = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

struct LogOptions {
  bool color = true;
  // Appended to instead of standard error when set; never coloured. The file is created with
  // mode 0600 and a symbolic link in its place is refused, since a root process may write it.
  std::optional<std::string> file;
};

// Sets the filter and the sinks for every logger, existing and future.
Status init_logging(const LogFilter& filter, const LogOptions& options);

// When the log goes to a file, opens that path anew and writes there from now on: for a process
// that has removed the file with its folder and made the folder again. The log stays where it
// was when it goes elsewhere or the file cannot be opened.
Status reopen_log_file();

// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tovanel::core
