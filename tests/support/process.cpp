/*
 * Starts programs in process groups of their own and follows them through a pipe on their standard
 * output and through their exit. read_line() moves bytes from the pipe into buffer_ and finished
 * lines into seen_, while running() records the exit in status_ and leaves the child unreaped.
 * Only stop() reaps; the destructor and move assignment both go through it, so one object at a
 * time owns a child. The other helpers supply ports, private folders and program paths.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tovanel::testsupport {

namespace {

int decode_exit(const siginfo_t& info) {
  // For a normal exit si_status is the exit code, otherwise the signal number: SIGKILL, 9, gives
  // 137, as a shell reports it.
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return -1;
}

int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. Nothing holds the port
  // once fd is closed, so the caller should bind it soon.
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  // Build everything the child needs before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before addition, so a name in both unset_env and env reaches the child with the
  // value from env.
  for (const auto& k : options.unset_env) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into env_strings, as argp does into args; neither vector may change between here
  // and execvpe.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int stderr_fd = -1;
  if (!options.quiet_stderr && !options.stderr_path.empty()) {
    // Opened before the child's chdir, so a relative stderr_path starts from this process's
    // folder, not from cwd.
    stderr_fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (stderr_fd < 0) throw std::runtime_error("cannot open " + options.stderr_path);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Parent and child both set the group because either may run first; stop() signals the group
    // and needs it to exist once start() has returned.
    setpgid(0, 0);
    dup2(devnull, STDIN_FILENO);
    if (options.capture_stdout) dup2(pipe_fds[1], STDOUT_FILENO);
    if (options.quiet_stderr) dup2(devnull, STDERR_FILENO);
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // The program is looked up in the PATH of this process, not in the one passed through envp.
    // The child ends with 127 when it cannot be run, and with 126 when cwd cannot be entered.
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(devnull);
  if (stderr_fd >= 0) close(stderr_fd);
  ChildProcess c;
  c.pid_ = pid;
  if (options.capture_stdout) {
    // With a write end still open here, read would never report the end of the child's output.
    close(pipe_fds[1]);
    c.out_fd_ = pipe_fds[0];
  }
  return c;
}

// The members start out as "no child", so the stop() inside the assignment does nothing here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held until now is ended first; overwriting pid_ would leave it running with no
    // owner.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    buffer_ = std::move(o.buffer_);
    seen_ = std::move(o.seen_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// The child's exit is read without reaping it: until `stop` reaps it, its process ID, which is
// also its group's ID, cannot be given to another process, so killing the group never reaches
// another test's processes.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 while the child still runs, but leaves si_pid at 0;
  // comparing it tells the two apart.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
    status_ = decode_exit(info);
    return false;
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines go first: after one read of "one\ntwo\n", the second call gives "two" without
    // touching the pipe or the deadline.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      seen_.push_back(line);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      // A last line without a line break is still handed out at the end of output; the next call
      // finds out_fd_ at -1 and gives none.
      if (!buffer_.empty()) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        seen_.push_back(line);
        return line;
      }
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) {
      // A closed pipe means that no more lines can come; otherwise the time ran out, which the
      // check above settles.
      if (out_fd_ < 0) return std::nullopt;
      continue;
    }
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && running()) {
    kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      kill(-pid_, SIGKILL);
      siginfo_t info{};
      // Waits without WNOHANG, as SIGKILL cannot be ignored, and with WNOWAIT, so that the ID
      // stays taken for the group kill below.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 && info.si_pid == pid_)
        status_ = decode_exit(info);
    }
  }
  if (pid_ > 0) {
    // The group may hold grandchildren that outlive the leader; the leader, not reaped yet,
    // still holds the group's ID.
    kill(-pid_, SIGKILL);
    int st = 0;
    // Reaping frees the ID for other processes, so no signal may be sent to it after this.
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  // Makes a second stop() do nothing. status_ stays, so wait_exit() still gives the recorded exit
  // afterwards.
  pid_ = -1;
}

Finished run_to_end(const std::vector<std::string>& argv, ChildProcess::Options options,
                    std::chrono::milliseconds limit) {
  TempDir dir;
  // quiet_stderr would win over stderr_path in start(). A file, unlike a second pipe, needs no
  // reading while the child runs, so a long error output cannot block it.
  options.quiet_stderr = false;
  options.stderr_path = dir.path() + "/stderr";
  auto child = ChildProcess::start(argv, options);
  Finished finished;
  while (auto line = child.read_line(limit)) finished.out += *line + "\n";
  finished.status = child.wait_exit(limit).value_or(-1);
  std::ifstream in(options.stderr_path);
  finished.err.assign(std::istreambuf_iterator<char>(in), {});
  return finished;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovanel-test-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string built_program(const std::string& relative_path) {
  return std::string(TOVANEL_BINARY_DIR) + "/" + relative_path;
}

}  // namespace tovanel::testsupport
