#pragma once
// Private desktop services for integration tests: an Xvfb X server and a PulseAudio daemon
// with a null sink. Each instance starts its own server and stops it on destruction, so tests
// can run in parallel without sharing a display or a sound server.

#include "support/process.hpp"

#include <map>
#include <memory>
#include <string>

namespace tovanel::testsupport {

class XvfbServer {
 public:
  // Starts `Xvfb -noreset` (without it the server resets when its last client leaves) on a
  // free display number with one screen of the given size.
  explicit XvfbServer(int width = 1280, int height = 720);
  const std::string& display() const { return display_; }
  // Environment for a child that should use this server.
  std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
  // Makes this process's X clients (XOpenDisplay(nullptr)) use this server.
  void use_in_this_process() const;
  // Runs a command (e.g. "xrandr --setmonitor ...") against this server; gives its exit status.
  int run(const std::string& shell_command) const;

 private:
  ChildProcess process_;
  std::string display_;
};

class PulseServer {
 public:
  // Starts a user-mode daemon in a private runtime folder with a float32 48 kHz stereo null
  // sink "spk" as the default sink (its monitor is then the default source).
  PulseServer();
  ~PulseServer();
  // Environment for a child that should use this daemon.
  std::map<std::string, std::string> env() const;
  // Makes this process's PulseAudio clients use this daemon.
  void use_in_this_process() const;
  const std::string& server() const { return server_; }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::string server_;
};

}  // namespace tovanel::testsupport
