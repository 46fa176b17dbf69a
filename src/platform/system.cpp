#include "platform/system.hpp"

#include "core/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tovanel::platform {

namespace {

// A descriptor closed when dropped.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_one(fds_[0]); }
  void close_write() { close_one(fds_[1]); }

 private:
  static void close_one(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{};
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

core::Error system_error(int error) {
  return core::Error(std::strerror(error));
}

// Reads both pipes until each has ended, whichever the child fills first.
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  std::array<pollfd, 2> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> texts{&out_text, &err_text};
  std::array<char, 16384> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        texts[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // ended; poll leaves a negative descriptor alone
      }
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string_view tool_name(Tool tool) {
  switch (tool) {
    case Tool::open:
      return "open";
    case Tool::defaults:
      return "defaults";
    case Tool::fdesetup:
      return "fdesetup";
    case Tool::ditto:
      return "ditto";
    case Tool::chown:
      return "chown";
    case Tool::chmod:
      return "chmod";
    case Tool::launchctl:
      return "launchctl";
    case Tool::osascript:
      return "osascript";
  }
  return "?";
}

core::Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) return system_error(errno);

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out.write_end(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err.write_end(), STDERR_FILENO);
  // The program ignores SIGPIPE, and an ignored signal stays ignored across exec: the child gets
  // the default back, and no blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int started =
      ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (started != 0) return system_error(started);
  out.close_write();
  err.close_write();

  ProcessOutput result;
  drain(out, err, result.out, result.err);
  // Should reading have stopped early, a child still writing gets an error instead of blocking.
  out.close_read();
  err.close_read();
  result.status = wait_for(pid);
  return result;
}

core::Result<std::string> run_command(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
  auto run = run_process(program, args);
  if (!run) return std::move(run).error();
  std::string text = core::lossy_utf8(run->out) + core::lossy_utf8(run->err);
  if (run->status != 0)
    return core::Error(program.string() + " " + joined(args) + ": " +
                       std::string(core::utf8::trim_white_space(text)));
  return text;
}

}  // namespace tovanel::platform
