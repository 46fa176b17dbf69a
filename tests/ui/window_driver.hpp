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

// A rectangle of the screen from (x0, y0) to (x1, y1), inclusive; the default is all of it.
struct Area {
  int x0 = 0, y0 = 0, x1 = 1 << 20, y1 = 1 << 20;
};

// A screenshot in RGB.
class Shot {
 public:
  Shot() = default;
  explicit Shot(const std::filesystem::path& png);
  bool loaded() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  static bool near(Rgb a, Rgb b, int tolerance);
  // How many pixels of `colour` there are in the rectangle from (x0, y0) to (x1, y1), inclusive.
  int count(Rgb colour, int tolerance, int x0, int y0, int x1, int y1) const;
  // Whether both pictures are loaded, of one size, and the same in `area`, pixel for pixel.
  bool same(const Shot& other, Area area = {}) const;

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

// A screen is judged only once the programs on it have caught up with the input sent to them:
// xdotool returns as soon as the X server has its events, and a program on a busy machine may
// take a while to read them and draw what they do. Each screenshot therefore first waits until
// every window on the screen has answered a ping of the window system (_NET_WM_PING, which
// window managers send to see that a program still answers), an answer that comes only after the
// program has read everything sent to it before. What the program draws for that input may still
// be on its way, so a screen is judged on two shots in a row, and a place is read off a screen
// only once it has come to rest: the same picture twice, with the windows caught up again in
// between.
class Desktop {
 public:
  // An X server of `width` × `height`; screenshots go to tests/ui/`name` in the build folder.
  Desktop(const std::string& name, int width, int height);

  const std::string& display() const { return xvfb_.display(); }
  // Runs a command against the X server, its output thrown away; gives its exit status.
  int x(const std::string& command) const;
  // Waits until every window on the screen that answers pings has read the input sent to it so
  // far; false when one has not answered within `limit`.
  bool caught_up(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The whole screen once the windows have caught up, saved as `name`.png.
  Shot shot(const std::string& name) const;
  // Takes screenshots until two in a row pass `check` (a screen in passing is not taken for the
  // result; one that keeps moving, such as the other computer's picture, still passes); the last
  // one stays under `name`, and what `check` read was read from it.
  bool screen_shows(const std::string& name, const std::function<bool(const Shot&)>& check,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Takes screenshots until one passes `check` and is the same as the one before it in `still`
  // (all of the screen by default; a part that keeps moving is left out): for reading places off
  // a screen, which must have come to rest first.
  bool screen_settles(const std::string& name, const std::function<bool(const Shot&)>& check, Area still = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Asks the window titled `title` to close, as a window manager does when the user closes it.
  bool close_window(const std::string& title) const;
  // The same for the window with X id `window`, one without a title of its own included.
  bool close_window(unsigned long window) const;
  // Drags `files` from another program onto the window titled `title` and drops them at (x, y)
  // in the window, as a file manager does (the X drag-and-drop protocol); true once the window
  // has taken them.
  bool drop_files(const std::string& title, const std::vector<std::filesystem::path>& files, int x,
                  int y) const;
  const std::filesystem::path& shots() const { return shots_; }

 private:
  testsupport::XvfbServer xvfb_;
  std::filesystem::path shots_;
};

}  // namespace tovanel::uitest
