#include "platform/system.hpp"

#include "core/fd.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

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

// One read from `fd` into `text`; false once the pipe has ended or failed, or, for a
// non-blocking pipe, holds nothing more for now.
bool read_some(int fd, std::string& text) {
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads both pipes as the child fills them until it has ended (`child` becomes readable), then
// what they still hold. A process the child left running may keep the pipes open for much
// longer; that is not waited for. Without `child` (-1) the reading goes on until both pipes end.
void drain(Pipe& out, Pipe& err, int child, std::string& out_text, std::string& err_text) {
  std::array<pollfd, 3> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0},
                            pollfd{child, POLLIN, 0}};
  std::array<std::string*, 2> texts{&out_text, &err_text};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Ended; poll leaves a negative descriptor alone.
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_some(fds[i].fd, *texts[i])) fds[i].fd = -1;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Everything the child wrote is in the pipes by now.
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (fds[i].fd < 0) continue;
        ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        while (read_some(fds[i].fd, *texts[i])) {
        }
      }
      return;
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
                                        const std::vector<std::string>& args, ChildOutput output) {
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  if (output == ChildOutput::collect) {
    out.emplace();
    err.emplace();
    if (!out->ok() || !err->ok()) return system_error(errno);
  }

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out && err) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), out->write_end(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(setup.actions(), err->write_end(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Not every descriptor of this process is close-on-exec (libraries open their own), and what
  // the child inherits, whatever it leaves running keeps: the signalling link's socket, say.
  if (const int closing = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
      closing != 0)
    return system_error(closing);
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

  ProcessOutput result;
  if (out && err) {
    out->close_write();
    err->close_write();
    // The child is not waited for yet, so its process ID cannot have been given to another.
    // glibc 2.36's header declares pidfd_open without C linkage, so the call goes to the kernel.
    const core::Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    drain(*out, *err, child.get(), result.out, result.err);
    // What the child left running and still writes gets an error instead of blocking.
    out->close_read();
    err->close_read();
  }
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
