/*
 * Starts throwaway X and PulseAudio servers for tests, holds each constructor until its server can
 * be used, and throws when that does not happen. Both servers are ChildProcess members, so they
 * end with the object that started them. A test reaches a server by giving env() to a child, or by
 * calling use_in_this_process() before the connection it is meant to steer.
 */
#include "support/desktop.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tovanel::testsupport {

using namespace std::chrono_literals;

XvfbServer::XvfbServer(int width, int height) {
  ChildProcess::Options o;
  o.quiet_stderr = true;
  // -displayfd 1: Xvfb picks a free display number and writes it to its standard output.
  process_ = ChildProcess::start({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24"},
                                 o);
  auto line = process_.read_line(20s);
  if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
  // The line is the bare number: "99" becomes ":99", the form DISPLAY takes.
  display_ = ":" + *line;
}

void XvfbServer::use_in_this_process() const { setenv("DISPLAY", display_.c_str(), 1); }

int XvfbServer::run(const std::string& shell_command) const {
  std::string cmd = "DISPLAY=" + display_ + " " + shell_command;
  int st = std::system(cmd.c_str());
  // std::system gives a wait status, not an exit code; a shell ended by a signal has no exit code
  // and gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

PulseServer::PulseServer() : dir_(std::make_unique<TempDir>()) {
  chmod(dir_->path().c_str(), 0700);
  // Set before env() is called below, since env() copies server_.
  server_ = "unix:" + dir_->path() + "/pulse/native";
  ChildProcess::Options o;
  o.quiet_stderr = true;
  o.capture_stdout = false;
  o.env = env();
  // A HOME of its own keeps the daemon away from the user's PulseAudio settings.
  o.env["HOME"] = dir_->path();
  process_ = ChildProcess::start(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes", "-n", "--realtime=no",
       "--high-priority=no",
       "--load=module-null-sink sink_name=spk format=float32le rate=48000 channels=2 "
       "sink_properties=device.description=Speaker",
       "--load=module-native-protocol-unix auth-anonymous=1", "--load=module-always-sink",
       "--log-target=file:" + dir_->path() + "/pulse.log"},
      o);
  std::string env_prefix = "XDG_RUNTIME_DIR=" + dir_->path() + " PULSE_SERVER=" + server_ + " HOME=" + dir_->path();
  // The daemon announces nothing, so pactl asks until it answers: 200 tries with 50 ms between
  // them wait at least 10 s.
  for (int i = 0; i < 200; ++i) {
    if (std::system((env_prefix + " pactl info >/dev/null 2>&1").c_str()) == 0) {
      if (std::system((env_prefix + " pactl set-default-sink spk >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("could not set the default sink");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("PulseAudio did not start");
}

// The daemon's socket and log are in dir_, so it has to end before that folder is removed.
PulseServer::~PulseServer() { process_.stop(); }

std::map<std::string, std::string> PulseServer::env() const {
  return {{"XDG_RUNTIME_DIR", dir_->path()}, {"PULSE_SERVER", server_}};
}

void PulseServer::use_in_this_process() const {
  for (const auto& [k, v] : env()) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace tovanel::testsupport
