#pragma once
// Child processes for integration tests: start a program, read its standard output line by
// line, stop it. A test stops only what it started: the destructor ends the child's whole
// process group.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::testsupport {

class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::vector<std::string> unset_env;      // not passed on from this process's environment
    bool capture_stdout = true;              // otherwise the child writes to our stdout
    bool quiet_stderr = false;               // send the child's stderr to /dev/null
    std::string stderr_path;                 // or else write it to this file (created or emptied)
    std::string cwd;
  };

  ChildProcess() = default;
  static ChildProcess start(const std::vector<std::string>& argv, const Options& options);
  static ChildProcess start(const std::vector<std::string>& argv) { return start(argv, Options{}); }
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();

  // The next line of standard output (without its line break), or none on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; gives that line. Lines read on the way are kept
  // in `seen()`.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
  const std::vector<std::string>& seen() const { return seen_; }

  // The exit status (or 128 + signal), or none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM to the group, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::optional<int> status_;
};

// What a program that ran to its end left behind.
struct Finished {
  int status = -1;  // the exit status, or -1 when it did not end in time
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` with `options` to its end, waiting at most `limit`; its standard error goes
// through a private file (`options.stderr_path` is ignored).
Finished run_to_end(const std::vector<std::string>& argv, ChildProcess::Options options,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();

// A fresh private directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path of a program built by this project (e.g. "tests/support/tovanel-test-server").
std::string built_program(const std::string& relative_path);

}  // namespace tovanel::testsupport
