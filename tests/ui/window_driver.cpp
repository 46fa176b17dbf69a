/*
 * Runs shell commands and sends raw Xlib messages on a private X server, then judges the result
 * from screenshots decoded to RGB. A look at the screen takes one path: caught_up() pings the
 * windows, import saves the root window as PNG, and Shot loads it; screen_shows() and
 * screen_settles() repeat this through eventually(). Pinging, dropping and closing each use an X
 * connection of their own. caught_up() also swaps Xlib's process-wide error handler and fills a
 * set shared by the process, so calls to it must not overlap.
 */
#include "window_driver.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <poll.h>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovanel::uitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The test picture's colour bars, left to right.
constexpr std::array<Rgb, 8> BARS = {{{235, 235, 235},
                                      {235, 235, 16},
                                      {16, 235, 235},
                                      {16, 235, 16},
                                      {235, 16, 235},
                                      {235, 16, 16},
                                      {16, 16, 235},
                                      {16, 16, 16}}};

}  // namespace

// A file that cannot be opened gives an empty string, so a poller may read a log or settings file
// before it exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> program_env() {
  std::map<std::string, std::string> env{
      {"NO_COLOR", "1"}, {"GSETTINGS_BACKEND", "memory"}, {"GALLIUM_NOSSE", "1"}};
  // A later option overrides an earlier one; the others (abort on error) stay.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // With "abort_on_error=1" set outside, the programs get "abort_on_error=1:detect_leaks=0"; unset
  // or empty gives the leak option alone, without a leading colon.
  env["ASAN_OPTIONS"] =
      asan != nullptr && *asan != '\0' ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
  return env;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The time is looked at only after `done` has failed, so `done` runs at least once, and once
    // more after the last sleep. A slow `done` is not cut short and can overrun the limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::optional<std::pair<int, int>> connect_button(const Shot& s, int width, int height) {
  for (int y = 0; y < std::min(s.height(), height); ++y) {
    int run = 0;
    // Goes one column past the last, where the colour test is skipped, so that a run touching the
    // right edge is still ended and measured.
    for (int x = 0; x <= std::min(s.width(), width); ++x) {
      if (x < std::min(s.width(), width) && Shot::near(s.at(x, y), ACCENT, 2)) {
        ++run;
        continue;
      }
      // Here x is the first pixel after the run: 116 accent pixels from 300 to 415 end at x = 416,
      // which gives 300. Rows are read from the top, so the first match is the highest row.
      if (run >= 112 && run <= 121) return std::make_pair(x - run, y);
      run = 0;
    }
  }
  return std::nullopt;
}

Shot::Shot(const fs::path& png) {
  int channels = 0;
  stbi_uc* data = stbi_load(png.c_str(), &width_, &height_, &channels, 3);
  // stbi_load was asked for 3 channels, so there are width × height × 3 bytes whatever the PNG
  // holds. On failure pixels_ stays empty, which is what loaded() tests.
  if (data != nullptr) pixels_.assign(data, data + static_cast<std::size_t>(width_) * height_ * 3);
  stbi_image_free(data);
}

Rgb Shot::at(int x, int y) const {
  // Outside the picture the answer is a colour at least 1000 away from a real one in each channel,
  // so callers may scan past the edges without a match at ordinary tolerances.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Rgb{-1000, -1000, -1000};
  // Rows lie one after another, three bytes a pixel: in a picture 1280 wide, (10, 2) starts at (2
  // × 1280 + 10) × 3 = 7710.
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return Rgb{pixels_[i], pixels_[i + 1], pixels_[i + 2]};
}

bool Shot::near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

bool Shot::same(const Shot& other, Area area) const {
  // An empty Shot equals nothing, not even another empty one; screen_settles() relies on this to
  // reject its first shot.
  if (!loaded() || !other.loaded() || width_ != other.width_ || height_ != other.height_) return false;
  // Clamping turns the default area's huge corner into the last column and row. An area wholly
  // beside or below the picture compares no pixels and counts as the same.
  const int x0 = std::max(area.x0, 0), x1 = std::min(area.x1, width_ - 1);
  for (int y = std::max(area.y0, 0); y <= std::min(area.y1, height_ - 1); ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * width_;
    if (x0 <= x1 && !std::equal(pixels_.begin() + static_cast<std::ptrdiff_t>((row + x0) * 3),
                                pixels_.begin() + static_cast<std::ptrdiff_t>((row + x1 + 1) * 3),
                                other.pixels_.begin() + static_cast<std::ptrdiff_t>((row + x0) * 3)))
      return false;
  }
  return true;
}

int Shot::count(Rgb colour, int tolerance, int x0, int y0, int x1, int y1) const {
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (near(at(x, y), colour, tolerance)) ++n;
  return n;
}

bool shows_bars(const Shot& s, int width, int y) {
  int seen = 0;
  for (std::size_t i = 0; i < BARS.size(); ++i) {
    // Samples the middle of each bar: at width 980 the first is read at x = 61 and the last at x =
    // 918. Any two bars differ by 219 in some channel, so a tolerance of 40 cannot confuse them.
    const int x = static_cast<int>((static_cast<double>(i) + 0.5) * width / BARS.size());
    if (Shot::near(s.at(x, y), BARS[i], 40)) ++seen;
  }
  return seen >= 7;
}

Desktop::Desktop(const std::string& name, int width, int height)
    : xvfb_(width, height), shots_(fs::path(TOVANEL_BINARY_DIR) / "tests" / "ui" / name) {
  // Clears the pictures of an earlier run, so two desktops alive together need different names.
  fs::remove_all(shots_);
  fs::create_directories(shots_);
}

int Desktop::x(const std::string& command) const {
  return xvfb_.run(command + " >/dev/null 2>&1");
}

namespace {

// The windows that went while they were being asked (a menu closing, a dialog going): the X
// server's errors about them, which would otherwise end this process.
std::set<unsigned long>& gone_windows() {
  // Xlib's error handler gets no pointer of the caller's, so the handler and caught_up() share
  // this one set.
  static std::set<unsigned long> gone;
  return gone;
}

// Returning lets the Xlib call that hit the error report failure to its caller, where the default
// handler would exit the process.
int note_gone_window(Display*, XErrorEvent* error) {
  gone_windows().insert(error->resourceid);
  return 0;
}

}  // namespace

// Plays the window manager: it pings the visible top-level windows that list _NET_WM_PING and
// crosses each off when its answer reaches the root window. Windows without ping support are
// passed over, so a screen with none of them counts as caught up at once. It is also false when
// the display cannot be opened.
bool Desktop::caught_up(std::chrono::milliseconds limit) const {
  Display* connection = XOpenDisplay(display().c_str());
  if (connection == nullptr) return false;
  gone_windows().clear();
  const auto earlier_handler = XSetErrorHandler(note_gone_window);
  const Window root = DefaultRootWindow(connection);
  const Atom protocols = XInternAtom(connection, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(connection, "_NET_WM_PING", False);
  // The answers go to the root window, as to a window manager.
  XSelectInput(connection, root, SubstructureNotifyMask);

  // The windows on the screen (the program's, GTK's dialogs) that say they answer pings.
  std::set<Window> waiting;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // The root's events were selected before this list is taken, so a window that goes afterwards is
  // still reported to the loop below.
  if (XQueryTree(connection, root, &root_back, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(connection, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable)
        continue;
      Atom* supported = nullptr;
      int n = 0;
      if (XGetWMProtocols(connection, children[i], &supported, &n) == 0) continue;
      if (std::find(supported, supported + n, ping) != supported + n) waiting.insert(children[i]);
      XFree(supported);
    }
    if (children != nullptr) XFree(children);
  }
  for (const Window w : waiting) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = CurrentTime;
    // The answer carries this window id back, which is how the loop knows who answered.
    event.xclient.data.l[2] = static_cast<long>(w);
    // To the program that made the window, whatever events it listens to.
    XSendEvent(connection, w, False, NoEventMask, &event);
  }
  XFlush(connection);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    while (XPending(connection) > 0) {
      XEvent event{};
      XNextEvent(connection, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping)
        waiting.erase(static_cast<Window>(event.xclient.data.l[2]));
      // A window that goes or hides is not waited for.
      if (event.type == DestroyNotify) waiting.erase(event.xdestroywindow.window);
      if (event.type == UnmapNotify) waiting.erase(event.xunmap.window);
    }
    // Errors are handed to the handler while XPending and XNextEvent read the connection, so the
    // set is checked after the queue is drained.
    for (const unsigned long w : gone_windows()) waiting.erase(w);
    if (waiting.empty()) break;
    // Sleeps only with Xlib's own queue empty, since poll() sees the socket and not events already
    // read from it. The 50 ms cap brings the loop back to its deadline.
    pollfd readable{ConnectionNumber(connection), POLLIN, 0};
    poll(&readable, 1, 50);
  }
  // Closing syncs with the server and can still deliver late errors, so the earlier handler comes
  // back only afterwards.
  XCloseDisplay(connection);
  XSetErrorHandler(earlier_handler);
  return waiting.empty();
}

Shot Desktop::shot(const std::string& name) const {
  // The result is not used: a window that stays silent delays the picture by up to the default
  // limit but does not prevent it.
  caught_up();
  const fs::path png = shots_ / (name + ".png");
  xvfb_.run("import -window root " + png.string());
  return Shot(png);
}

bool Desktop::screen_shows(const std::string& name, const std::function<bool(const Shot&)>& check,
                           std::chrono::milliseconds limit) const {
  bool passed = false;
  return eventually(
      [&] {
        const Shot s = shot(name);
        // Stores this shot's verdict and takes out the previous one. For fail, pass, pass the
        // pairs are (false, false), (false, true), (true, true), so the third shot ends the wait;
        // a failure in between starts the count again.
        const bool before = std::exchange(passed, s.loaded() && check(s));
        return before && passed;
      },
      limit);
}

bool Desktop::screen_settles(const std::string& name, const std::function<bool(const Shot&)>& check,
                             Area still, std::chrono::milliseconds limit) const {
  Shot last;
  return eventually(
      [&] {
        Shot s = shot(name);
        // Compared before `last` is replaced, so each shot is measured against its direct
        // neighbour. `check` runs only on a picture at rest, so places it stores come from that
        // picture.
        const bool rests = s.same(last, still);
        last = std::move(s);
        return rests && check(last);
      },
      limit);
}

namespace {

// The first window whose title is `title`, as xdotool finds it; 0 when there is none.
unsigned long window_titled(const std::string& display, const std::string& title) {
  // xdotool takes the title as a pattern, so a part of a window's title matches too.
  FILE* search = popen(("DISPLAY=" + display + " xdotool search --name '" + title + "'").c_str(), "r");
  unsigned long id = 0;
  if (search == nullptr) return 0;
  if (fscanf(search, "%lu", &id) != 1) id = 0;
  pclose(search);
  return id;
}

}  // namespace

// Plays the dragging side of the XDND protocol: enter and position, then the drop once the window
// accepts, then the file list when it asks for the selection. A missing window, a refusal or 30
// seconds without an end gives false.
bool Desktop::drop_files(const std::string& title, const std::vector<fs::path>& files, int x, int y) const {
  const Window target = window_titled(display(), title);
  Display* d = XOpenDisplay(display().c_str());
  if (target == 0 || d == nullptr) {
    if (d != nullptr) XCloseDisplay(d);
    return false;
  }
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom uri_list = atom("text/uri-list"), selection = atom("XdndSelection");
  std::string uris;
  for (const fs::path& file : files) uris += "file://" + file.string() + "\r\n";

  // The dragging program's own window, which owns the dragged data while the drop lasts.
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Ownership is taken before the first message, so the data has an owner whenever the window asks
  // for it.
  XSetSelectionOwner(d, selection, source, CurrentTime);
  const auto send = [&](const char* type, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    XSendEvent(d, target, False, NoEventMask, &event);
    XFlush(d);
  };
  int root_x = 0, root_y = 0;
  Window child = 0;
  // The position message wants root coordinates: (20, 30) in a window at (100, 50) is (120, 80),
  // packed below as 120 << 16 | 80.
  XTranslateCoordinates(d, target, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  const long from = static_cast<long>(source);
  // The top byte offers protocol version 5; its clear lowest bit says that the types are all
  // listed in this message, here just the URI list.
  send("XdndEnter", {from, 5L << 24, static_cast<long>(uri_list), 0, 0});
  send("XdndPosition", {from, 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
                        static_cast<long>(atom("XdndActionCopy"))});

  // The window answers the position, asks for the data after the drop, and says when it is done.
  bool dropped = false, finished = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (XPending(d) == 0) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // None tells the requestor that the type is not offered. Every request gets a reply, so the
      // window is not left waiting for one.
      reply.xselection.property = None;
      if (request.target == uri_list) {
        // The data must be in the property before the notification goes out, because the requestor
        // reads it on that signal.
        XChangeProperty(d, request.requestor, request.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
        reply.xselection.property = request.property;
      }
      XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
      if ((event.xclient.data.l[1] & 1) == 0) break;  // refused
      // More than one status may arrive, but the drop is sent once.
      if (!dropped) send("XdndDrop", {from, 0, CurrentTime, 0, 0});
      dropped = true;
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
      finished = event.xclient.data.l[1] != 0;  // the data was taken
      break;
    }
  }
  // The window lives until here because destroying it gives up the selection, and with it the data
  // being dropped.
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return finished;
}

bool Desktop::close_window(const std::string& title) const {
  const unsigned long id = window_titled(display(), title);
  return id != 0 && close_window(id);
}

// Sends WM_DELETE_WINDOW, so the program goes through its own closing steps. True means the
// request was sent, not that the window has gone; a caller waits for that itself.
bool Desktop::close_window(unsigned long window) const {
  Display* connection = XOpenDisplay(display().c_str());
  if (connection == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(connection, window, False, NoEventMask, &event);
  // Also pushes out the queued event, so no separate flush is needed.
  XCloseDisplay(connection);
  return true;
}

}  // namespace tovanel::uitest
