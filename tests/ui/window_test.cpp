// End to end: the real program's window on a private X server, beside the test signalling server
// and a window-less host that streams the test picture and logs the input it gets. The test uses
// the window as a person would, through xdotool, and looks at it through screenshots: it types the
// other computer's ID, cuts and pastes it back with the edit menu, types the password, connects,
// sees the colour bars, clicks and types into the picture, disconnects and closes the window.
// The screenshots stay in the build folder (tests/ui/window-test) for people to look at.
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using namespace tovanel::testsupport;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr auto HOST_PASSWORD = "pw2345";
constexpr int WINDOW_WIDTH = 980, WINDOW_HEIGHT = 680;

struct Rgb {
  int r, g, b;
};
constexpr Rgb ACCENT{59, 130, 246};
constexpr Rgb GREEN_BG{14, 59, 54};
// The test picture's colour bars, left to right.
constexpr std::array<Rgb, 8> BARS = {{{235, 235, 235},
                                      {235, 235, 16},
                                      {16, 235, 235},
                                      {16, 235, 16},
                                      {235, 16, 235},
                                      {235, 16, 16},
                                      {16, 16, 235},
                                      {16, 16, 16}}};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class Shot {
 public:
  explicit Shot(const fs::path& png) {
    int channels = 0;
    stbi_uc* data = stbi_load(png.c_str(), &width_, &height_, &channels, 3);
    if (data != nullptr) pixels_.assign(data, data + static_cast<std::size_t>(width_) * height_ * 3);
    stbi_image_free(data);
  }
  bool loaded() const { return !pixels_.empty(); }
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return Rgb{pixels_[i], pixels_[i + 1], pixels_[i + 2]};
  }
  static bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
  }

  // The Connect button: the only run of the accent colour about 120 points wide. Gives its
  // top-left corner.
  std::optional<std::pair<int, int>> connect_button() const {
    for (int y = 0; y < std::min(height_, WINDOW_HEIGHT); ++y) {
      int run = 0;
      for (int x = 0; x <= std::min(width_, WINDOW_WIDTH); ++x) {
        if (x < std::min(width_, WINDOW_WIDTH) && near(at(x, y), ACCENT, 2)) {
          ++run;
          continue;
        }
        if (run >= 112 && run <= 121) return std::make_pair(x - run, y);
        run = 0;
      }
    }
    return std::nullopt;
  }

  // The header's pill shows the green tone once this computer is registered.
  bool online() const {
    for (int y = 40; y < 110; ++y)
      for (int x = 800; x < WINDOW_WIDTH; ++x)
        if (near(at(x, y), GREEN_BG, 2)) return true;
    return false;
  }

  // How many pixels of `colour` there are in the rectangle around (cx, cy).
  int count(Rgb colour, int tolerance, int cx, int cy, int half_width, int half_height) const {
    int n = 0;
    for (int y = cy - half_height; y <= cy + half_height; ++y)
      for (int x = cx - half_width; x <= cx + half_width; ++x)
        if (near(at(x, y), colour, tolerance)) ++n;
    return n;
  }

  // How many pixels of text colour there are in the rectangle around (cx, cy): typed text makes
  // many, an empty field (its hint is muted, its caret a thin line) few.
  int text_pixels(int cx, int cy, int half_width, int half_height) const {
    return count(Rgb{240, 244, 252}, 40, cx, cy, half_width, half_height);
  }

  // The colour bars across the row `y`, in order.
  bool shows_bars(int y) const {
    for (std::size_t i = 0; i < BARS.size(); ++i) {
      const int x = static_cast<int>((static_cast<double>(i) + 0.5) * WINDOW_WIDTH / BARS.size());
      if (!near(at(x, y), BARS[i], 40)) return false;
    }
    return true;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    shots_ = fs::path(TOVANEL_BINARY_DIR) / "tests" / "ui" / "window-test";
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    server_.emplace(std::vector<std::string>{"--port", "0"}, quiet());
  }

  ChildProcess::Options quiet() const {
    ChildProcess::Options options;
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_WINDOW_SIZE", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    options.env = {{"NO_COLOR", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    options.quiet_stderr = true;
    return options;
  }

  int x(const std::string& command) { return xvfb_.run(command + " >/dev/null 2>&1"); }

  Shot shot(const std::string& name) {
    const fs::path png = shots_ / (name + ".png");
    EXPECT_EQ(xvfb_.run("import -window root " + png.string()), 0);
    return Shot(png);
  }

  // Takes screenshots until one passes `check`; the last one stays under `name`.
  bool screen_shows(const std::string& name, const std::function<bool(const Shot&)>& check) {
    return eventually([&] {
      const Shot s = shot(name);
      return s.loaded() && check(s);
    });
  }

  // Right-clicks at the pointer, waits for the menu to cover the pixel below the pointer, and
  // chooses the first item that can be chosen from the keyboard, `down` items further.
  bool menu_choice(const std::string& name, int px, int py, int down) {
    const Rgb before = shot(name + "-before").at(px + 30, py + 20);
    x("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 3");
    if (!screen_shows(name, [&](const Shot& s) { return !Shot::near(s.at(px + 30, py + 20), before, 0); }))
      return false;
    for (int i = 0; i < down; ++i) x("xdotool key Down");
    return x("xdotool key Return") == 0;
  }

  std::string host_log() const { return read_file(dir_.path() + "/host.log"); }

  // The text the host got, from its log of the input it did not apply.
  std::string typed_at_host() const {
    std::string typed;
    const std::string log = host_log();
    const std::regex text(R"re(Text \{ text: "([^"]*)" \})re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), text); it != std::sregex_iterator(); ++it)
      typed += (*it)[1];
    return typed;
  }

  void close_window() {
    Display* display = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display, nullptr);
    FILE* search = popen(
        ("DISPLAY=" + xvfb_.display() + " xdotool search --name 'Tovanel Remote Desktop'").c_str(), "r");
    unsigned long id = 0;
    ASSERT_EQ(fscanf(search, "%lu", &id), 1);
    pclose(search);
    // What a window manager sends when the user closes a window.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, id, False, NoEventMask, &event);
    XCloseDisplay(display);
  }

  TempDir dir_;
  fs::path shots_;
  XvfbServer xvfb_{1280, 800};
  std::optional<TestServer> server_;
};

}  // namespace

TEST_F(WindowEndToEnd, ConnectsByTypedIdShowsTheOtherScreenAndSendsClicksAndText) {
  auto host_options = quiet();
  host_options.quiet_stderr = false;
  host_options.stderr_path = dir_.path() + "/host.log";
  host_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/host.json";
  auto host =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", server_->url(), "--name",
                           "Test host", "host", "--test-pattern", "--log-input", "--password", HOST_PASSWORD},
                          host_options);
  const auto ready = host.wait_for_line("READY ", 30s);
  ASSERT_TRUE(ready) << "the host did not register";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*ready, m, std::regex("READY id=([0-9]{3})([0-9]{3})([0-9]{3}) password=.*")));
  const std::string typed_id = std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]);

  auto window_options = quiet();
  window_options.quiet_stderr = false;
  window_options.stderr_path = dir_.path() + "/window.log";
  window_options.env["DISPLAY"] = xvfb_.display();
  window_options.env["HOME"] = dir_.path() + "/home";
  window_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/window-host.json";
  auto window = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Window"}, window_options);

  // The home screen, with this computer online.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(screen_shows("01-home", [&](const Shot& s) {
    return (button = s.connect_button()) && s.online();
  })) << read_file(window_options.stderr_path);
  const int field_y = button->second + 18;
  const int id_x = button->first - 6 - 150 - 6 - 95;
  const int password_x = button->first - 6 - 75;

  // The ID typed, cut with the edit menu (onto the clipboard), then pasted back.
  x("xdotool mousemove " + std::to_string(id_x) + " " + std::to_string(field_y) + " click 1");
  x("xdotool type --delay 20 '" + typed_id + "'");
  const auto has_text = [&](const Shot& s) { return s.text_pixels(id_x, field_y, 85, 9) > 60; };
  ASSERT_TRUE(screen_shows("02-typed", has_text));
  // Control-A selects it all: the selection's colour lies behind the text.
  x("xdotool key ctrl+a");
  ASSERT_TRUE(screen_shows("02-selected", [&](const Shot& s) {
    return s.count(Rgb{36, 79, 150}, 12, id_x, field_y, 85, 9) > 200;
  })) << read_file(window_options.stderr_path);
  ASSERT_TRUE(menu_choice("03-menu-cut", id_x, field_y, 1));
  std::string clipboard;
  EXPECT_TRUE(eventually(
      [&] {
        FILE* out =
            popen(("DISPLAY=" + xvfb_.display() + " xclip -o -selection clipboard 2>/dev/null").c_str(), "r");
        std::array<char, 64> buffer{};
        clipboard.assign(buffer.data(), fread(buffer.data(), 1, buffer.size() - 1, out));
        pclose(out);
        return clipboard == typed_id;
      },
      10s))
      << "the clipboard holds '" << clipboard << "'";
  EXPECT_TRUE(screen_shows("04-cut", [&](const Shot& s) { return !has_text(s); }));
  ASSERT_TRUE(menu_choice("05-menu-paste", id_x, field_y, 1));
  EXPECT_TRUE(screen_shows("06-pasted", has_text));

  x("xdotool mousemove " + std::to_string(password_x) + " " + std::to_string(field_y) + " click 1");
  x(std::string("xdotool type --delay 20 ") + HOST_PASSWORD);
  x("xdotool mousemove " + std::to_string(button->first + 60) + " " + std::to_string(button->second + 20) +
    " click 1");

  // The other computer's picture fills the window below the session bar.
  ASSERT_TRUE(screen_shows("07-remote-screen", [](const Shot& s) { return s.shows_bars(400); }))
      << read_file(window_options.stderr_path);
  EXPECT_TRUE(host.wait_for_line("controlled=true", 30s));

  // A click and typed text reach the host.
  x("xdotool mousemove 500 400 click 1");
  x("xdotool type --delay 40 hi");
  EXPECT_TRUE(eventually([&] {
    const std::string log = host_log();
    return log.find("MouseButton { button: Left, down: true }") != std::string::npos &&
           log.find("MouseButton { button: Left, down: false }") != std::string::npos &&
           typed_at_host() == "hi";
  })) << host_log();

  // Disconnect: the host is free again and the window is back home.
  x("xdotool mousemove 950 54 click 1");
  EXPECT_TRUE(host.wait_for_line("controlled=false", 30s));
  EXPECT_TRUE(screen_shows("08-home-again", [](const Shot& s) { return s.connect_button().has_value(); }));

  close_window();
  EXPECT_EQ(window.wait_exit(60s), 0) << read_file(window_options.stderr_path);
}

TEST(WindowWithoutDisplay, EndsWithAClearErrorAndStatusOne) {
  TempDir dir;
  ChildProcess::Options options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "TOVANEL_SERVER"};
  options.env = {{"HOME", dir.path()}, {"NO_COLOR", "1"}, {"TOVANEL_HOST_FILE", dir.path() + "/host.json"}};
  options.stderr_path = dir.path() + "/stderr";
  auto window =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", "ws://127.0.0.1:9"}, options);
  EXPECT_EQ(window.wait_exit(60s), 1);
  const std::string err = read_file(options.stderr_path);
  EXPECT_NE(err.find("Error: could not open the app window: "), std::string::npos) << err;
}
