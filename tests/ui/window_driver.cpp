#include "window_driver.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> program_env() {
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}, {"GSETTINGS_BACKEND", "memory"}, {"GALLIUM_NOSSE", "1"}};
  // A later option overrides an earlier one; the others (abort on error) stay.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = asan != nullptr && *asan != '\0' ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
  return env;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::optional<std::pair<int, int>> connect_button(const Shot& s, int width, int height) {
  for (int y = 0; y < std::min(s.height(), height); ++y) {
    int run = 0;
    for (int x = 0; x <= std::min(s.width(), width); ++x) {
      if (x < std::min(s.width(), width) && Shot::near(s.at(x, y), ACCENT, 2)) {
        ++run;
        continue;
      }
      if (run >= 112 && run <= 121) return std::make_pair(x - run, y);
      run = 0;
    }
  }
  return std::nullopt;
}

Shot::Shot(const fs::path& png) {
  int channels = 0;
  stbi_uc* data = stbi_load(png.c_str(), &width_, &height_, &channels, 3);
  if (data != nullptr) pixels_.assign(data, data + static_cast<std::size_t>(width_) * height_ * 3);
  stbi_image_free(data);
}

Rgb Shot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Rgb{-1000, -1000, -1000};
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return Rgb{pixels_[i], pixels_[i + 1], pixels_[i + 2]};
}

bool Shot::near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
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
    const int x = static_cast<int>((static_cast<double>(i) + 0.5) * width / BARS.size());
    if (Shot::near(s.at(x, y), BARS[i], 40)) ++seen;
  }
  return seen >= 7;
}

Desktop::Desktop(const std::string& name, int width, int height)
    : xvfb_(width, height), shots_(fs::path(TOVANEL_BINARY_DIR) / "tests" / "ui" / name) {
  fs::remove_all(shots_);
  fs::create_directories(shots_);
}

int Desktop::x(const std::string& command) const {
  return xvfb_.run(command + " >/dev/null 2>&1");
}

Shot Desktop::shot(const std::string& name) const {
  const fs::path png = shots_ / (name + ".png");
  xvfb_.run("import -window root " + png.string());
  return Shot(png);
}

bool Desktop::screen_shows(const std::string& name, const std::function<bool(const Shot&)>& check,
                           std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const Shot s = shot(name);
        return s.loaded() && check(s);
      },
      limit);
}

bool Desktop::close_window(const std::string& title) const {
  FILE* search = popen(("DISPLAY=" + display() + " xdotool search --name '" + title + "'").c_str(), "r");
  unsigned long id = 0;
  const bool found = fscanf(search, "%lu", &id) == 1;
  pclose(search);
  Display* connection = XOpenDisplay(display().c_str());
  if (!found || connection == nullptr) {
    if (connection != nullptr) XCloseDisplay(connection);
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(connection, id, False, NoEventMask, &event);
  XCloseDisplay(connection);
  return true;
}

}  // namespace tovanel::uitest
