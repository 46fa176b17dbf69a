/*
 * Keeps a process-wide registry of loggers that share one list of sinks; its mutex guards the
 * filter, the sinks and the map of loggers. Setup swaps in a new filter and new sinks and
 * configures again the loggers handed out earlier, while a logger asked for later is configured
 * from the same registry when it is made. Reopening the log changes the descriptor inside the
 * existing file sink, so no logger has to be touched.
 */
#include "core/log.hpp"

#include "core/debug_text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tovanel::core {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> levels[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  std::string lower;
  // Folds only A to Z, whatever the locale, so "WARN" and "Warn" both match "warn".
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto [name, level] : levels)
    if (lower == name) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Writes each line with one write(2) on a descriptor opened for appending, so lines from
// several processes never interleave and nothing stays buffered when the process dies.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { close(fd_); }

  // Writes to `fd` from now on; the old descriptor is closed.
  void replace(int fd) {
    // The base sink holds this same mutex around `sink_it_`, so no line is split between the two
    // descriptors or sent to the closed one.
    std::lock_guard lock(mutex_);
    close(fd_);
    fd_ = fd;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    // A write may take only part of the line, so the loop goes on from the first byte not yet
    // written; one interrupted by a signal is tried again.
    while (left > 0) {
      const ssize_t n = write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop the program; the line is lost
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

int open_log_file(const std::string& path) {
  // O_NOFOLLOW fails the open when the path's last part is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs this process executes. The mode counts only for a file created
  // here; an existing one keeps its own.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

struct Registry {
  std::mutex mutex;
  // In force until `init_logging` replaces it: "tovanel::host" logs from info up, a target outside
  // "tovanel" only from error up.
  LogFilter filter = *LogFilter::parse("error,tovanel=info");
  std::vector<spdlog::sink_ptr> sinks;
  // The file the log goes to, when it goes to one.
  std::shared_ptr<FdSink> file_sink;
  std::string file_path;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The message of a line with its controls escaped: a line may name texts that came from the
// server or the other computer, and whatever they hold, the line stays one line and writes no
// control sequence to a terminal. Texts that a caller escaped already are not escaped again.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string text = controls_escaped(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog clones a formatter, custom flags included, when it goes to more than one sink.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// Call with the registry's mutex held. The sinks must be set before the formatter, because
// spdlog's logger hands a formatter to the sinks it has at that moment and keeps none itself.
void configure(spdlog::logger& l, const Registry& r) {
  l.sinks() = r.sinks;
  l.set_level(r.filter.level_for(l.name()));
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %*");
  l.set_formatter(std::move(formatter));
  l.flush_on(spdlog::level::warn);
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view text) {
  return parse_directives(text, false);
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
  // Dereferenced unchecked: with `skip_invalid` set, the one error return cannot be reached.
  return *parse_directives(text, true);
}

// For "warn, tovanel::host=DEBUG,x=" the default becomes warn and "tovanel::host" gets debug; "x="
// has no level, so it is skipped or refuses the whole text, as `skip_invalid` says.
Result<LogFilter> LogFilter::parse_directives(std::string_view text, bool skip_invalid) {
  LogFilter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view d = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pieces pass even in strict parsing: "info,,debug," is accepted, and its last bare
    // level, debug, is the default.
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        f.default_level_ = *level;
      } else {
        // A bare word that is no level names a target to log at every level.
        f.targets_.emplace_back(std::string(d), spdlog::level::trace);
      }
      continue;
    }
    auto target = trim(d.substr(0, eq));
    auto level = parse_level(trim(d.substr(eq + 1)));
    if (target.empty() || !level) {
      if (skip_invalid) continue;
      return Error("invalid log directive \"" + std::string(d) + "\"");
    }
    f.targets_.emplace_back(std::string(target), *level);
  }
  return f;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  auto level = default_level_;
  bool found = false;
  for (const auto& [t, l] : targets_) {
    bool covers = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                  target.substr(t.size(), 2) == "::");
    // With "tovanel=info,tovanel::host=debug", the target "tovanel::host::x" is covered at lengths
    // 7 and 13, so debug wins. `>=` lets the later of two directives for the same target win.
    if (covers && (!found || t.size() >= best_len)) {
      best_len = t.size();
      level = l;
      found = true;
    }
  }
  return level;
}

Status init_logging(const LogFilter& filter, const LogOptions& options) {
  // Built before the registry is touched, so a failure here returns with the logging in force
  // unchanged.
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<FdSink> file_sink;
  try {
    if (options.file) {
      const int fd = open_log_file(*options.file);
      if (fd < 0) return Error(std::strerror(errno)).context("could not open the log file " + *options.file);
      file_sink = std::make_shared<FdSink>(fd);
      sinks.push_back(file_sink);
    } else {
      auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
          options.color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
      sinks.push_back(sink);
    }
  } catch (const spdlog::spdlog_ex& e) {
    return Error(e.what()).context("could not set up logging");
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  r.sinks = std::move(sinks);
  r.file_sink = std::move(file_sink);
  r.file_path = options.file.value_or("");
  // Loggers already handed out are changed in place, so callers may keep their pointers across
  // this call.
  for (auto& [name, l] : r.loggers) configure(*l, r);
  return {};
}

Status reopen_log_file() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.file_sink) return {};
  // Opened before the old descriptor is closed, so a failure leaves the sink still able to write.
  const int fd = open_log_file(r.file_path);
  if (fd < 0) return Error(std::strerror(errno)).context("could not open the log file " + r.file_path);
  r.file_sink->replace(fd);
  return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  // Reached when a logger is asked for before `init_logging`, which always leaves one sink in the
  // list.
  if (r.sinks.empty())
    r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
  auto l = std::make_shared<spdlog::logger>(std::string(target));
  configure(*l, r);
  r.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace tovanel::core
