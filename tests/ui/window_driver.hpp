#pragma once
// Driving the program's window on a private X server as a person would: xdotool for the pointer
// and the keys, screenshots to look at it, and the window system's close request. Screenshots
// stay in the build folder (tests/ui/<test name>) for people to look at.

#include "support/desktop.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovanel::uitest {

// The password of the window-less hosts that the windows connect to.
inline constexpr const char* HOST_PASSWORD = "pw2345";

std::string read_file(const std::filesystem::path& path);

// The environment the programs of these tests get besides their own: no colours in the log, GTK's
// settings in memory, and Mesa's software renderer without code generated for SSE. That code
// lives in a heap the renderer keeps for the whole run, whose only reference goes with the
// renderer when the window closes, so the leak checker would report the heap at exit. Under the
// sanitizers the programs run without the leak check at exit: with the many threads of GTK, Mesa
// and GStreamer still there, the checker's own tracer of GCC 12's runtime now and then crashes
// ("Tracer caught signal 11"). The window's code is leak-checked in the ui tests' own process.
std::map<std::string, std::string> program_env();

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

struct Rgb {
  int r, g, b;
};

// A screenshot in RGB.
class Shot {
 public:
  explicit Shot(const std::filesystem::path& png);
  bool loaded() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  static bool near(Rgb a, Rgb b, int tolerance);
  // How many pixels of `colour` there are in the rectangle from (x0, y0) to (x1, y1), inclusive.
  int count(Rgb colour, int tolerance, int x0, int y0, int x1, int y1) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

constexpr Rgb ACCENT{59, 130, 246};

// The Connect button of a window at the top left of the screen, `width` × `height`: the only
// run of the accent colour about 120 points wide. Gives its top-left corner.
std::optional<std::pair<int, int>> connect_button(const Shot& s, int width = 980, int height = 680);

// Whether the row `y` crosses the test picture's colour bars, in order, where the picture is
// `width` wide at the left of the screen; the moving square may hide one of them.
bool shows_bars(const Shot& s, int width, int y);

class Desktop {
 public:
  // An X server of `width` × `height`; screenshots go to tests/ui/`name` in the build folder.
  Desktop(const std::string& name, int width, int height);

  const std::string& display() const { return xvfb_.display(); }
  // Runs a command against the X server, its output thrown away; gives its exit status.
  int x(const std::string& command) const;
  // The whole screen, saved as `name`.png.
  Shot shot(const std::string& name) const;
  // Takes screenshots until one passes `check`; the last one stays under `name`.
  bool screen_shows(const std::string& name, const std::function<bool(const Shot&)>& check,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Asks the window titled `title` to close, as a window manager does when the user closes it.
  bool close_window(const std::string& title) const;
  const std::filesystem::path& shots() const { return shots_; }

 private:
  testsupport::XvfbServer xvfb_;
  std::filesystem::path shots_;
};

}  // namespace tovanel::uitest
