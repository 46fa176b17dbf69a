// End to end: the real program `tovanel host` as a child process on a private X server and
// sound server, registered at the test signalling server, and a viewing session in this process
// that connects to it by ID and password. The test draws on the host's screen, reads the
// viewer's decoded pictures, drives the host's pointer and keyboard through the viewer, and
// passes clipboard text, chat lines and files both ways, the way two people would.

#include "core/runtime.hpp"
#include "core/switches.hpp"
#include "media/clipboard.hpp"
#include "platform/x11/clipboard.hpp"
#include "session/viewer/tasks.hpp"
#include "session/viewer/viewer.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/raw_signalling.hpp"
#include "tone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_receiver.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tovanel;
using namespace tovanel::session;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using protocol::InputEvent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto HOST_PASSWORD = "e2e7kq";
constexpr int SCREEN_W = 1280;
constexpr int SCREEN_H = 720;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every `step` until it holds or `limit` has passed; gives its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s,
                std::chrono::milliseconds step = 20ms) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The host's X server as an ordinary client sees it: draw on the root window, read it back.
class HostScreen {
 public:
  explicit HostScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open the host's display");
  }
  ~HostScreen() { XCloseDisplay(dpy_); }
  HostScreen(const HostScreen&) = delete;
  HostScreen& operator=(const HostScreen&) = delete;

  // Puts an RGBA picture of the screen's size on the root window.
  void draw(const std::vector<std::uint8_t>& rgba, int w, int h) {
    // TrueColor depth 24, 32 bits a pixel, least significant byte first: B, G, R, unused.
    auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
      data[i * 4 + 0] = static_cast<char>(rgba[i * 4 + 2]);
      data[i * 4 + 1] = static_cast<char>(rgba[i * 4 + 1]);
      data[i * 4 + 2] = static_cast<char>(rgba[i * 4 + 0]);
      data[i * 4 + 3] = 0;
    }
    const int screen = DefaultScreen(dpy_);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0, data, w, h, 32, 0);
    const Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XPutImage(dpy_, root, gc, image, 0, 0, 0, 0, w, h);
    XFreeGC(dpy_, gc);
    XDestroyImage(image);  // frees `data` too
    XSync(dpy_, False);
  }

  // What the root window shows now, as RGBA.
  std::vector<std::uint8_t> grab(int w, int h) {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, w, h, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        std::uint8_t* o = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        o[0] = static_cast<std::uint8_t>(p >> 16);
        o[1] = static_cast<std::uint8_t>(p >> 8);
        o[2] = static_cast<std::uint8_t>(p);
        o[3] = 255;
      }
    XDestroyImage(image);
    return rgba;
  }

 private:
  Display* dpy_;
};

// Peak signal-to-noise ratio of the colour channels of two RGBA pictures of one size, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A desktop-like picture: a soft background, solid panels, and black-on-white stripes like
// lines of text; `variant` moves and recolours them so that two variants differ everywhere.
std::vector<std::uint8_t> desktop_picture(int w, int h, int variant) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  const auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto fx = static_cast<std::uint8_t>(x * 255 / w), fy = static_cast<std::uint8_t>(y * 255 / h);
      if (variant == 0)
        put(x, y, fx, fy, 160);
      else
        put(x, y, 40, static_cast<std::uint8_t>(255 - fx), static_cast<std::uint8_t>(255 - fy));
    }
  const int shift = variant * w / 3;
  const auto panel = [&](int x0, int y0, int pw, int ph, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = y0; y < std::min(h, y0 + ph); ++y)
      for (int x = x0; x < std::min(w, x0 + pw); ++x) put(x, y, r, g, b);
  };
  panel((60 + shift) % w, 80, 360, 240, 230, 40, 40);
  panel((500 + shift) % w, 380, 300, 200, 250, 250, 250);
  // "Text": 2-pixel dark strokes on the white panel.
  for (int line = 0; line < 8; ++line)
    for (int x = (520 + shift) % w; x < std::min(w, (520 + shift) % w + 260); ++x)
      if ((x / 7) % 4 != 3) panel(x, 400 + line * 22, 1, 2, 20, 20, 20);
  return rgba;
}

// How many files the process has open.
std::size_t open_files(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// The process's resident memory in KiB.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core::NO_SOUND_PLAYBACK = true; }

  // The host's desktop; the monitors, when given, are set before the host starts.
  struct HostSetup {
    int width = SCREEN_W;
    int height = SCREEN_H;
    std::vector<std::string> xrandr;    // xrandr arguments run on the host's X server
    std::vector<std::string> top_args;  // before the subcommand
    std::vector<std::string> host_args;
    std::map<std::string, std::string> env;
    // No X server and no sound server: the host has nothing to capture.
    bool nothing_to_capture = false;
  };

  std::unique_ptr<XvfbServer> host_x;
  std::unique_ptr<PulseServer> host_sound;
  TempDir dir;
  ChildProcess server;
  ChildProcess host;
  std::string id;
  std::string server_url;
  // The viewer's runtime; made with the first session, after the test has set this process's
  // environment.
  std::optional<core::Runtime> rt;

  std::filesystem::path host_save_dir() const { return dir.path() + "/host-in"; }
  std::filesystem::path viewer_save_dir() const { return dir.path() + "/viewer-in"; }

  void TearDown() override {
    host.stop();
    server.stop();
  }

  void start(const HostSetup& setup) {
    if (!setup.nothing_to_capture) {
      host_x = std::make_unique<XvfbServer>(setup.width, setup.height);
      host_sound = std::make_unique<PulseServer>();
      for (const auto& args : setup.xrandr) ASSERT_EQ(host_x->run("xrandr " + args), 0) << args;
    }

    ChildProcess::Options quiet;
    quiet.quiet_stderr = true;
    server = ChildProcess::start({built_program("tests/support/tovanel-test-server"), "--port", "0"}, quiet);
    auto listening = server.wait_for_line("listening ", 20s);
    ASSERT_TRUE(listening) << "the test server did not start";
    server_url = "ws://127.0.0.1:" + listening->substr(std::string("listening ").size());

    ChildProcess::Options options;
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    if (setup.nothing_to_capture) {
      // A display number that no test's X server takes (they take the lowest free ones), and a
      // sound server socket that does not exist.
      const std::string display = "4711";
      ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + display));
      options.env["DISPLAY"] = ":" + display;
      options.env["XDG_RUNTIME_DIR"] = dir.path();
      options.env["PULSE_SERVER"] = "unix:" + dir.path() + "/no-sound-server";
    } else {
      options.env = host_sound->env();
      options.env["DISPLAY"] = host_x->display();
    }
    options.env["TOVANEL_HOST_FILE"] = dir.path() + "/host.json";
    options.env["NO_COLOR"] = "1";
    for (const auto& [k, v] : setup.env) options.env[k] = v;
    options.stderr_path = dir.path() + "/host.log";
    std::vector<std::string> argv = {built_program("src/shell/tovanel"),
                                     "--server",
                                     server_url,
                                     "--name",
                                     "E2E host",
                                     "--save-dir",
                                     host_save_dir().string()};
    argv.insert(argv.end(), setup.top_args.begin(), setup.top_args.end());
    argv.insert(argv.end(), {"host", "--password", HOST_PASSWORD});
    argv.insert(argv.end(), setup.host_args.begin(), setup.host_args.end());
    host = ChildProcess::start(argv, options);

    auto ready = host.wait_for_line("READY ", 30s);
    ASSERT_TRUE(ready) << "the host did not register: " << host_log();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*ready, m, std::regex("READY id=([0-9]+) password=.*"))) << *ready;
    id = m[1];
    // The status record that follows READY.
    ASSERT_TRUE(host.wait_for_line("controlled=false", 10s));
  }

  std::string host_log() const { return read_file(dir.path() + "/host.log"); }

  // The window-less viewer in a process of its own, connecting to the host and staying until it
  // is stopped; its log goes to view.log.
  ChildProcess start_view_role() const {
    ChildProcess::Options options;
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    options.env = {{"NO_COLOR", "1"}};
    options.stderr_path = dir.path() + "/view.log";
    return ChildProcess::start(
        {built_program("src/shell/tovanel"), "--server", server_url, "--save-dir", viewer_save_dir().string(),
         "view", "--id", id, "--password", HOST_PASSWORD, "--frames", "1000000", "--timeout", "600"},
        options);
  }

  ViewerHandle connect(bool clipboard = false) {
    if (!rt) rt.emplace(3);
    ViewerOptions options;
    options.save_dir = viewer_save_dir();
    options.name = std::make_shared<SharedText>("E2E viewer");
    options.no_clipboard = !clipboard;
    options.local_addresses = {"127.0.0.1"};
    return spawn_viewer_session(*rt, server_url, id, HOST_PASSWORD, std::move(options), [] {});
  }

  static SessionState state_of(const ViewerHandle& viewer) {
    auto lock = viewer.shared->lock();
    return viewer.shared->state;
  }

  // Waits until the viewer is connected and has shown a picture.
  void wait_connected(const ViewerHandle& viewer) {
    const bool connected = eventually(
        [&] {
          auto lock = viewer.shared->lock();
          return viewer.shared->state.is_connected() && viewer.shared->frame != nullptr;
        },
        45s);
    ASSERT_TRUE(connected) << "state " << describe(state_of(viewer)) << "\nhost log:\n" << host_log();
  }

  static std::shared_ptr<const RemoteFrame> frame_of(const ViewerHandle& viewer) {
    auto lock = viewer.shared->lock();
    return viewer.shared->frame;
  }

  // Waits for a decoded picture of the given size whose PSNR against `expected` reaches
  // `bound`; gives the best PSNR seen.
  static double wait_for_picture(const ViewerHandle& viewer, const std::vector<std::uint8_t>& expected,
                                 std::uint32_t w, std::uint32_t h, double bound) {
    double best = 0;
    eventually(
        [&] {
          auto frame = frame_of(viewer);
          if (!frame || frame->width != w || frame->height != h) return false;
          best = std::max(best, psnr(frame->rgba, expected));
          return best >= bound;
        },
        20s);
    return best;
  }

  // Stops the test server and starts it again on the same port, as a restart of the server
  // would, and waits until the host is registered again. Gives the host's new ID.
  std::string restart_server() {
    const std::string port = server_url.substr(server_url.rfind(':') + 1);
    server.stop();
    EXPECT_TRUE(host.wait_for_line("STATE Offline(", 20s)) << host_log();
    ChildProcess::Options quiet;
    quiet.quiet_stderr = true;
    server = ChildProcess::start({built_program("tests/support/tovanel-test-server"), "--port", port}, quiet);
    EXPECT_TRUE(server.wait_for_line("listening ", 20s)) << "the test server did not start again";
    const auto ready = host.wait_for_line("READY ", 30s);
    EXPECT_TRUE(ready) << host_log();
    std::smatch m;
    if (!ready || !std::regex_match(*ready, m, std::regex("READY id=([0-9]+) password=.*"))) return {};
    return m[1];
  }

  // Ends the viewing session and waits until the host has let it go.
  void disconnect(std::optional<ViewerHandle>& viewer) {
    viewer.reset();
    ASSERT_TRUE(host.wait_for_line("controlled=false", 30s)) << "the host did not see the viewer leave";
  }
};

// The host's real screen, captured and encoded there and decoded here: the picture follows
// what is drawn, at the screen's size, within what the video coding changes.
TEST_F(EndToEnd, ViewerShowsTheHostsScreen) {
  start({});
  HostScreen screen(host_x->display());
  const auto first = desktop_picture(SCREEN_W, SCREEN_H, 0);
  const auto second = desktop_picture(SCREEN_W, SCREEN_H, 1);
  ASSERT_LT(psnr(first, second), 15.0) << "the two pictures must differ clearly";

  screen.draw(first, SCREEN_W, SCREEN_H);
  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());
  const auto shown_first = screen.grab(SCREEN_W, SCREEN_H);
  EXPECT_GE(wait_for_picture(viewer, shown_first, SCREEN_W, SCREEN_H, 30.0), 30.0);

  screen.draw(second, SCREEN_W, SCREEN_H);
  const auto shown_second = screen.grab(SCREEN_W, SCREEN_H);
  EXPECT_GE(wait_for_picture(viewer, shown_second, SCREEN_W, SCREEN_H, 30.0), 30.0);
  EXPECT_LT(psnr(frame_of(viewer)->rgba, shown_first), 20.0);
}

// The viewer's pointer and keys reach an application on the host's screen.
TEST_F(EndToEnd, ViewerInputMovesThePointerAndTypes) {
  start({});
  XReceiver receiver(host_x->display().c_str());
  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());

  // Fractions of the shared screen that land on whole pixels: 0 maps to the first, 1 to the last.
  viewer.send_input(InputEvent::MouseMove{300.0f / (SCREEN_W - 1), 200.0f / (SCREEN_H - 1)});
  int x = 0, y = 0;
  unsigned mask = 0;
  EXPECT_TRUE(eventually([&] {
    receiver.query_pointer(x, y, mask);
    return x == 300 && y == 200;
  })) << "pointer at "
      << x << "," << y;

  viewer.send_input(InputEvent::MouseButton{protocol::MouseButton::Left, true});
  viewer.send_input(InputEvent::MouseButton{protocol::MouseButton::Left, false});
  viewer.send_input(InputEvent::MouseMove{1.0f, 1.0f});
  viewer.send_input(InputEvent::MouseButton{protocol::MouseButton::Right, true});
  viewer.send_input(InputEvent::MouseButton{protocol::MouseButton::Right, false});
  const auto events = receiver.wait_for([](const std::vector<XInput>& e) {
    return std::count_if(e.begin(), e.end(),
                         [](const XInput& i) { return i.kind == XInput::button_release; }) >= 2;
  });
  std::vector<std::tuple<int, unsigned, int, int>> buttons;
  for (const auto& e : events)
    if (e.kind == XInput::button_press || e.kind == XInput::button_release)
      buttons.emplace_back(e.kind, e.button, e.x, e.y);
  const std::vector<std::tuple<int, unsigned, int, int>> want = {{XInput::button_press, 1, 300, 200},
                                                                 {XInput::button_release, 1, 300, 200},
                                                                 {XInput::button_press, 3, 1279, 719},
                                                                 {XInput::button_release, 3, 1279, 719}};
  EXPECT_EQ(buttons, want);

  // Keys one by one, a shifted one, then text with characters no key carries.
  using protocol::Key;
  for (const auto& key : {Key::character(U'q'), Key::named(Key::Kind::Space)}) {
    viewer.send_input(InputEvent::Key{key, true});
    viewer.send_input(InputEvent::Key{key, false});
  }
  viewer.send_input(InputEvent::Key{Key::named(Key::Kind::Shift), true});
  viewer.send_input(InputEvent::Key{Key::character(U'w'), true});
  viewer.send_input(InputEvent::Key{Key::character(U'w'), false});
  viewer.send_input(InputEvent::Key{Key::named(Key::Kind::Shift), false});
  viewer.send_input(InputEvent::Text{"7 z\xC3\xA9\xE2\x82\xAC\xD0\xB6"});
  viewer.send_input(InputEvent::Key{Key::named(Key::Kind::Enter), true});
  viewer.send_input(InputEvent::Key{Key::named(Key::Kind::Enter), false});
  const std::u32string typed_want = U"q W7 z\u00e9\u20ac\u0436\n";
  receiver.wait_for([&](const auto&) { return receiver.typed().size() >= typed_want.size(); });
  const auto typed = receiver.typed();
  EXPECT_TRUE(typed == typed_want) << typed.size() << " characters typed";
}

// One session carries clipboard text and chat lines in each direction.
TEST_F(EndToEnd, ClipboardAndChatCrossBothWays) {
  // This process is the viewer's computer: its clipboard lives on an X server of its own. The
  // test also plays an application on the host that copies and pastes, on the host's server.
  XvfbServer viewer_x(320, 240);
  HostSetup setup;
  setup.top_args = {"--clipboard"};
  setup.host_args = {"--auto-reply", "pong"};
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  setenv("DISPLAY", host_x->display().c_str(), 1);
  auto host_clipboard = platform::x11::X11Clipboard::open();
  viewer_x.use_in_this_process();
  ASSERT_TRUE(host_clipboard) << host_clipboard.error().to_string();

  auto viewer = connect(true);
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());

  // Chat: the viewer's line is printed by the host, whose automatic reply comes back.
  viewer.send_chat("  hello host\n");
  EXPECT_TRUE(host.wait_for_line("CHAT them: hello host", 20s));
  EXPECT_TRUE(host.wait_for_line("CHAT me: pong", 20s));
  EXPECT_TRUE(eventually([&] {
    auto lock = viewer.shared->lock();
    const auto& chat = viewer.shared->chat;
    return chat.size() == 2 && chat[0].text == "hello host" && chat[0].mine && chat[1].text == "pong" &&
           !chat[1].mine;
  })) << "the viewer did not get the reply";

  // Clipboard, viewer to host: what is copied here can be pasted there.
  const std::string to_host = "copied on the viewer \xE2\x9C\x93";
  viewer.send_clipboard(to_host);
  EXPECT_TRUE(eventually(
      [&] {
        auto text = (*host_clipboard)->get_text();
        return text && *text == to_host;
      },
      30s, 200ms))
      << "the host's clipboard did not take the viewer's text";

  // Host to viewer: an application on the host copies; the viewer's clipboard takes it.
  const std::string to_viewer = "copied on the host, line 1\nline 2";
  ASSERT_TRUE((*host_clipboard)->set_text(to_viewer));
  EXPECT_TRUE(eventually([&] { return media::get_clipboard_text() == to_viewer; }, 30s, 200ms))
      << "the viewer's clipboard did not take the host's text";
}

// Files each way in one session: the host sends its file as the viewer takes control, the
// viewer sends one back; both arrive byte for byte in the other side's save folder.
TEST_F(EndToEnd, FilesCrossBothWays) {
  std::mt19937 random(7);
  std::string host_file(300 * 1024 + 17, '\0');
  for (auto& c : host_file) c = static_cast<char>(random());
  std::string viewer_file(200 * 1024 + 5, '\0');
  for (auto& c : viewer_file) c = static_cast<char>(random());
  std::filesystem::create_directories(dir.path() + "/out");
  const std::string host_path = dir.path() + "/out/from host.bin";
  const std::string viewer_path = dir.path() + "/out/from-viewer.dat";
  std::ofstream(host_path, std::ios::binary) << host_file;
  std::ofstream(viewer_path, std::ios::binary) << viewer_file;

  HostSetup setup;
  setup.host_args = {"--send-file", host_path};
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());

  // Files: the host sent its file when the viewer took control; the viewer sends one now.
  viewer.send_file(viewer_path);
  EXPECT_TRUE(host.wait_for_line("FILE in \"from-viewer.dat\" Done", 60s)) << host_log();
  EXPECT_TRUE(eventually(
      [&] {
        const auto rows = viewer.transfers();
        return std::count_if(rows.begin(), rows.end(), [](const media::TransferEntry& e) {
                 return e.state.kind == media::TransferState::Kind::Done;
               }) == 2;
      },
      60s))
      << "the viewer's transfers did not both finish";
  EXPECT_EQ(read_file(viewer_save_dir() / "from host.bin"), host_file);
  EXPECT_EQ(read_file(host_save_dir() / "from-viewer.dat"), viewer_file);
  // Nothing was left half-written.
  for (const auto& folder : {viewer_save_dir(), host_save_dir()})
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// The signalling server goes away during a session. The peer connection does not need it, so the
// session goes on at both ends, pictures and chat both ways, while the host registers again once
// the server is back; the session ends when the viewer leaves, without the server's word.
TEST_F(EndToEnd, TheSessionGoesOnWhileTheServerIsAway) {
  HostSetup setup;
  setup.host_args = {"--auto-reply", "still here"};
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  std::optional<ViewerHandle> viewer = connect();
  wait_connected(*viewer);
  ASSERT_FALSE(HasFatalFailure());
  const std::string port = server_url.substr(server_url.rfind(':') + 1);

  server.stop();
  ASSERT_TRUE(host.wait_for_line("STATE Offline(\"Lost connection to the server\") controlled=true", 20s))
      << host_log();
  const auto pictures = [&] {
    auto lock = viewer->shared->lock();
    return viewer->shared->frame_seq;
  };
  const auto before = pictures();
  // A still screen is sent again every second.
  EXPECT_TRUE(eventually([&] { return pictures() >= before + 2; }));
  viewer->send_chat("are you there?");
  EXPECT_TRUE(host.wait_for_line("CHAT them: are you there?", 20s)) << host_log();
  EXPECT_TRUE(eventually([&] {
    auto lock = viewer->shared->lock();
    const auto& chat = viewer->shared->chat;
    return std::any_of(chat.begin(), chat.end(),
                       [](const media::ChatLine& l) { return !l.mine && l.text == "still here"; });
  }));
  EXPECT_TRUE(state_of(*viewer).is_connected()) << describe(state_of(*viewer));

  ChildProcess::Options quiet;
  quiet.quiet_stderr = true;
  server = ChildProcess::start({built_program("tests/support/tovanel-test-server"), "--port", port}, quiet);
  ASSERT_TRUE(server.wait_for_line("listening ", 20s)) << "the test server did not start again";
  ASSERT_TRUE(host.wait_for_line("READY ", 30s)) << host_log();
  const auto ready = host.wait_for_line("STATE Ready(", 10s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find("controlled=true"), std::string::npos) << *ready;
  EXPECT_TRUE(state_of(*viewer).is_connected()) << describe(state_of(*viewer));
  disconnect(viewer);
}

// Without the server, nobody tells a side that the other one has gone: each notices by itself
// that nothing comes any more. A host that vanishes leaves the viewer with a lost connection,
// which the window answers by connecting again, not with a route that never existed.
TEST_F(EndToEnd, AViewerNoticesAHostThatVanishedWhileTheServerWasAway) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  std::optional<ViewerHandle> viewer = connect();
  wait_connected(*viewer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(restart_server().empty());

  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  // The stack by itself took some 45 s.
  const bool ended =
      eventually([&] { return std::holds_alternative<SessionState::Ended>(state_of(*viewer)); }, 20s);
  ASSERT_TRUE(ended) << describe(state_of(*viewer));
  const auto end = std::get<SessionState::Ended>(state_of(*viewer));
  EXPECT_EQ(end.text, std::string(connection_lost_text));
  EXPECT_EQ(end.reason, EndReason::ConnectionLost);
}

// A viewer that vanishes leaves the host free for the next one, its own person included.
TEST_F(EndToEnd, AHostNoticesAViewerThatVanishedWhileTheServerWasAway) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  ChildProcess remote = start_view_role();
  ASSERT_TRUE(remote.wait_for_line("PEER ", 45s)) << read_file(dir.path() + "/view.log");
  ASSERT_TRUE(host.wait_for_line("controlled=true", 10s)) << host_log();
  id = restart_server();
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(::kill(remote.pid(), SIGKILL), 0);
  ASSERT_TRUE(host.wait_for_line("controlled=false", 20s)) << host_log();
  // The session's last line follows once its threads have ended.
  EXPECT_TRUE(eventually([&] {
    return host_log().find("the connection to the viewer was lost") != std::string::npos;
  })) << host_log();
  // After that line the host still lets go of the lost connection for a moment: a viewer turned
  // away as busy in that moment tries again, as a person would.
  std::optional<ViewerHandle> viewer;
  const auto retry_until = Clock::now() + 5s;
  for (;;) {
    viewer = connect();
    const bool settled = eventually(
        [&] {
          const auto state = state_of(*viewer);
          return std::holds_alternative<SessionState::Ended>(state) ||
                 (state.is_connected() && frame_of(*viewer) != nullptr);
        },
        45s);
    ASSERT_TRUE(settled) << describe(state_of(*viewer));
    if (!std::holds_alternative<SessionState::Ended>(state_of(*viewer)) || Clock::now() > retry_until) break;
    viewer.reset();
    std::this_thread::sleep_for(200ms);
  }
  wait_connected(*viewer);
  ASSERT_FALSE(HasFatalFailure());
  disconnect(viewer);
}

// A host with nothing to share (no screen it may capture, no sound) keeps its viewer: the viewer
// learns why it sees nothing, and the session stays up while both sides are there, with no media
// at all flowing between them. A host that then vanishes, with the server unaware of the session,
// is still noticed.
TEST_F(EndToEnd, ASessionWithoutMediaStaysUpAndNoticesAHostThatVanished) {
  HostSetup setup;
  setup.nothing_to_capture = true;
  // Input only logged: no notice that clicks do nothing, which could replace the one awaited
  // here before the viewer's records show it.
  setup.host_args = {"--log-input"};
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  ChildProcess remote = start_view_role();
  const auto view_log = [&] {
    std::string out;
    for (const auto& line : remote.seen()) out += line + "\n";
    return out + read_file(dir.path() + "/view.log");
  };
  ASSERT_TRUE(remote.wait_for_line("NOTICE The other computer could not share its screen: ", 45s))
      << view_log() << "\nhost log:\n"
      << host_log();
  ASSERT_TRUE(host.wait_for_line("controlled=true", 10s)) << host_log();

  EXPECT_FALSE(remote.wait_exit(30s)) << "the session ended: " << view_log();
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host_log().find("the connection to the viewer was lost"), std::string::npos) << host_log();

  ASSERT_FALSE(restart_server().empty());
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  const auto status = remote.wait_exit(20s);
  const auto noticed = Clock::now() - killed;
  ASSERT_TRUE(status) << "the viewer did not notice that the host had gone";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(view_log().find("Error: session ended after 0 frames: " + std::string(connection_lost_text)),
            std::string::npos)
      << view_log();
  std::printf("the host's end was noticed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_LE(noticed, 10s);
}

// Session names are the server's and mean something only on the link they were given on. A
// server that starts again numbers its sessions afresh, so a stranger who connects to the host's
// new ID is given the name of the session that outlived the restart; its signal and its bye under
// that name belong to its own session, not to that one. The session goes on, and the stranger is
// turned away as busy.
TEST_F(EndToEnd, AStrangerOnTheRestartedServerCannotEndTheSessionThatOutlivedIt) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  std::optional<ViewerHandle> viewer = connect();
  wait_connected(*viewer);
  ASSERT_FALSE(HasFatalFailure());
  const auto pictures = [&] {
    auto lock = viewer->shared->lock();
    return viewer->shared->frame_seq;
  };
  const auto logged = [&](const std::string& needle) {
    const auto log = host_log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string signal_ignored = "ignored a signal for session \"s1\"";
  const std::string bye_ignored = "ignored peer_left for session \"s1\"";

  // The stranger races the host: the host answers its connect with bye, which closes the
  // stranger's session at the server, and what the stranger sends under that name after that
  // reaches nobody. Its three messages leave in one segment, so they nearly always win; when
  // they do not, the server starts again and the stranger tries once more.
  for (int attempt = 1; attempt <= 5 && (logged(signal_ignored) == 0 || logged(bye_ignored) == 0);
       ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string new_id = restart_server();
    ASSERT_FALSE(new_id.empty());

    // The session that outlived the restart was the first of its server, "s1"; so is the
    // stranger's.
    RawSignalClient stranger(server_url);
    const nlohmann::json answer = {{"type", "answer"}, {"sdp", R"({"type":"answer","sdp":"v=0\r\n"})"}};
    stranger.send_together({{{"type", "connect"}, {"id", new_id}},
                            {{"type", "signal"}, {"session", "s1"}, {"payload", answer}},
                            {{"type", "bye"}, {"session", "s1"}}});
    const auto connecting = stranger.receive_type("connecting", 10s);
    ASSERT_TRUE(connecting) << "the server did not take the stranger's connect";
    ASSERT_EQ(connecting->value("session", ""), "s1");

    // The host is busy: the stranger's next try is answered with bye. The host reads its link in
    // order, so by then it has dealt with everything the stranger sent before.
    stranger.send({{"type", "connect"}, {"id", new_id}});
    const auto again = stranger.receive_type("connecting", 10s);
    ASSERT_TRUE(again);
    const std::string second = again->value("session", "");
    EXPECT_NE(second, "s1");
    bool turned_away = false;
    while (!turned_away) {
      const auto left = stranger.receive_type("peer_left", 20s);
      if (!left) break;
      turned_away = left->value("session", "") == second;
    }
    EXPECT_TRUE(turned_away) << "the host did not answer the stranger as busy";

    // The session goes on.
    const auto before = pictures();
    EXPECT_TRUE(eventually([&] { return pictures() >= before + 2; })) << describe(state_of(*viewer));
    ASSERT_TRUE(state_of(*viewer).is_connected()) << describe(state_of(*viewer)) << "\n" << host_log();
  }
  EXPECT_GE(logged(signal_ignored), 1u) << host_log();
  EXPECT_GE(logged(bye_ignored), 1u) << host_log();
  disconnect(viewer);
}

// A host with two monitors of different sizes: choosing the other one changes what the viewer
// shows, picture and size.
TEST_F(EndToEnd, DisplaySwitchChangesThePicture) {
  HostSetup setup;
  setup.width = 1600;
  setup.height = 900;
  setup.xrandr = {"--setmonitor LEFT 1000/265x900/238+0+0 none",
                  "--setmonitor RIGHT 600/159x900/238+1000+0 none"};
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  HostScreen screen(host_x->display());
  screen.draw(desktop_picture(1600, 900, 0), 1600, 900);
  const auto whole = screen.grab(1600, 900);
  const auto part = [&](int x0, int w) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < 900; ++y) {
      const auto row = whole.begin() + (static_cast<std::ptrdiff_t>(y) * 1600 + x0) * 4;
      out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(w) * 4);
    }
    return out;
  };

  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<protocol::DisplayInfo> displays;
  ASSERT_TRUE(eventually([&] {
    auto lock = viewer.shared->lock();
    displays = viewer.shared->displays;
    return displays.size() >= 2;
  })) << "the host did not list its displays";
  const auto index_of = [&](std::uint32_t width) -> std::optional<std::uint32_t> {
    for (const auto& d : displays)
      if (d.width == width && d.height == 900) return d.index;
    return std::nullopt;
  };
  const auto right = index_of(600), left = index_of(1000);
  ASSERT_TRUE(right && left) << displays.size() << " displays listed";

  viewer.select_display(*right);
  EXPECT_GE(wait_for_picture(viewer, part(1000, 600), 600, 900, 30.0), 30.0);
  EXPECT_TRUE(eventually([&] {
    auto lock = viewer.shared->lock();
    return viewer.shared->current_display == *right;
  })) << "the host did not confirm the choice";

  viewer.select_display(*left);
  EXPECT_GE(wait_for_picture(viewer, part(0, 1000), 1000, 900, 30.0), 30.0);
}

// A video packet lost on the way: the viewer notices the hole, asks the host for a key frame,
// and the picture drawn after the loss is shown cleanly. Without the key frame nothing after
// the hole can be decoded.
TEST_F(EndToEnd, LostVideoPacketIsRepairedByAKeyFrame) {
  HostSetup setup;
  setup.env["TOVANEL_LOG"] = "error,tovanel=info,tovanel::host=debug";
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  HostScreen screen(host_x->display());
  screen.draw(desktop_picture(SCREEN_W, SCREEN_H, 0), SCREEN_W, SCREEN_H);
  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(wait_for_picture(viewer, screen.grab(SCREEN_W, SCREEN_H), SCREEN_W, SCREEN_H, 30.0), 30.0);

  auto requests = [&] {
    const std::string log = host_log();
    std::size_t n = 0;
    for (auto at = log.find("viewer asked for a key frame"); at != std::string::npos;
         at = log.find("viewer asked for a key frame", at + 1))
      ++n;
    return n;
  };
  const std::size_t requests_before = requests();
  LOSE_VIDEO_PACKETS = 1;
  screen.draw(desktop_picture(SCREEN_W, SCREEN_H, 1), SCREEN_W, SCREEN_H);
  const auto shown = screen.grab(SCREEN_W, SCREEN_H);
  EXPECT_GE(wait_for_picture(viewer, shown, SCREEN_W, SCREEN_H, 30.0), 30.0);
  EXPECT_EQ(LOSE_VIDEO_PACKETS.exchange(0), 0u) << "no video packet arrived to be lost";
  EXPECT_TRUE(eventually([&] { return requests() > requests_before; }, 10s))
      << "the host was never asked for a key frame:\n"
      << host_log();
}

// A tone that another program plays on the host's computer is captured there, sent as Opus and
// played by the viewer: this process's sound output carries each channel's tone at about its
// level, and not the other channel's.
TEST_F(EndToEnd, ToneOnTheHostIsHeardOnTheViewer) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  // The viewer plays into a sound server of its own, whose sink the test records.
  PulseServer viewer_sound;
  viewer_sound.use_in_this_process();
  core::NO_SOUND_PLAYBACK = false;
  struct PlaybackOff {
    ~PlaybackOff() { core::NO_SOUND_PLAYBACK = true; }
  } playback_off;

  const std::string tone_file = dir.path() + "/tone.raw";
  {
    auto tone = media::sound_test::stereo_tone(48000 * 60, 1000, 0.5, 1500, 0.25);
    std::FILE* f = std::fopen(tone_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(tone.data(), sizeof(float), tone.size(), f), tone.size());
    std::fclose(f);
  }
  const std::vector<std::string> raw = {"--raw", "--format=float32le", "--rate=48000", "--channels=2"};
  auto pacat = [&](std::vector<std::string> args, const PulseServer& pulse) {
    ChildProcess::Options o;
    o.env = pulse.env();
    o.quiet_stderr = true;
    args.insert(args.begin() + 1, raw.begin(), raw.end());
    return ChildProcess::start(args, o);
  };
  ChildProcess player = pacat({"pacat", "--playback", tone_file}, *host_sound);

  auto viewer = connect();
  wait_connected(viewer);
  ASSERT_FALSE(HasFatalFailure());
  const std::string heard_file = dir.path() + "/heard.raw";
  ChildProcess recorder = pacat({"pacat", "--record", "--device=spk.monitor", heard_file}, viewer_sound);

  auto heard = [&] {
    const std::string bytes = read_file(heard_file);
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  };
  using media::sound_test::best_window;
  using media::sound_test::tone_level;
  auto near = [](double level, double wanted) { return std::fabs(level - wanted) < 0.2 * wanted; };
  // Both channels at once, in one clean stretch of the recording.
  std::vector<float> window;
  EXPECT_TRUE(eventually(
      [&] {
        window = best_window(heard(), 1000, 0);
        return !window.empty() && near(tone_level(window, 0, 1000), 0.5) &&
               near(tone_level(window, 1, 1500), 0.25);
      },
      30s, 500ms))
      << "left " << tone_level(window, 0, 1000) << ", right " << tone_level(window, 1, 1500);
  EXPECT_LT(tone_level(window, 0, 1500), 0.05);
  EXPECT_LT(tone_level(window, 1, 1000), 0.05);
  {
    auto lock = viewer.shared->lock();
    EXPECT_GT(viewer.shared->sound_frames, 0u);
  }
  recorder.stop();
  player.stop();
}

// One host process serves 100 viewers one after the other. After the first ten, the open files
// of both sides (the host process, and this process, which holds the viewing side) settle back
// to what they were, and the host's memory stays within a bound: nothing a session holds
// outlives it.
TEST_F(EndToEnd, HundredSessionsLeaveNothingBehind) {
  // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB before it is used
  // again, which would count here as growth; a small quarantine leaves what the host holds.
  HostSetup setup;
  const char* asan = std::getenv("ASAN_OPTIONS");
  setup.env["ASAN_OPTIONS"] =
      std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16";
  start(setup);
  ASSERT_FALSE(HasFatalFailure());
  HostScreen screen(host_x->display());
  screen.draw(desktop_picture(SCREEN_W, SCREEN_H, 0), SCREEN_W, SCREEN_H);

  constexpr int warm_up = 10, sessions = 100;
  // Descriptors that come and go with housekeeping (logging, the signalling link), not with a
  // session; a session that leaves its connection behind adds a dozen or more each time.
  constexpr std::size_t files_slack = 4;
  const pid_t self = getpid();
  // A session's sockets close while the connection tears down after the viewer has left, so
  // the count is given time to settle.
  auto settled_files = [](pid_t pid, std::size_t bound) {
    std::size_t n = open_files(pid);
    for (int tries = 0; n > bound && tries < 50; ++tries) {
      std::this_thread::sleep_for(100ms);
      n = open_files(pid);
    }
    return n;
  };
  std::size_t host_files = 0, viewer_files = 0, memory_after_warm_up = 0;
  for (int i = 1; i <= sessions; ++i) {
    std::optional<ViewerHandle> viewer = connect();
    wait_connected(*viewer);
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
    ASSERT_TRUE(host.wait_for_line("controlled=true", 10s)) << "session " << i;
    disconnect(viewer);
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
    if (i == warm_up) {
      host_files = settled_files(host.pid(), 0);
      viewer_files = settled_files(self, 0);
      memory_after_warm_up = resident_kib(host.pid());
    } else if (i > warm_up) {
      // Stops at the first session that leaves something behind rather than piling up 90.
      ASSERT_LE(settled_files(host.pid(), host_files + files_slack), host_files + files_slack)
          << "host, after session " << i;
      ASSERT_LE(settled_files(self, viewer_files + files_slack), viewer_files + files_slack)
          << "viewer, after session " << i;
    }
  }
  const auto memory = resident_kib(host.pid());
  std::cout << "host after " << warm_up << " sessions: " << host_files << " open files, "
            << memory_after_warm_up / 1024 << " MiB; after " << sessions << ": " << open_files(host.pid())
            << " open files, " << memory / 1024 << " MiB\n";
  EXPECT_LE(memory, memory_after_warm_up + 64 * 1024);
}

}  // namespace
