// End to end: the program's window on a private X server beside the test signalling server and
// window-less hosts and viewers. The self-test role connects, chats, goes full screen with the
// session bar open, describes itself and saves its own picture; a person sends a file through
// the session bar's file dialog; and the person at this computer ends the session of a viewer
// controlling it from the banner on the Home page.
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace std::chrono_literals;
using namespace tovanel::testsupport;
using namespace tovanel::uitest;
namespace fs = std::filesystem;

namespace {

constexpr auto HOST_PASSWORD = "pw2345";
constexpr auto WINDOW_PASSWORD = "wn7345";
constexpr Rgb SURFACE{17, 26, 48};
constexpr Rgb RED_BG{69, 22, 28};

// The outlines of the outlined buttons that cross the row `y` between x0 and x1: where each
// blue run starts, left to right. A button gives two, its left and its right side.
std::vector<int> outline_crossings(const Shot& s, int y, int x0, int x1) {
  std::vector<int> starts;
  bool in_run = false;
  for (int x = x0; x <= x1; ++x) {
    const Rgb p = s.at(x, y);
    const bool blue = p.b - p.r > 80 && p.b > 140;
    if (blue && !in_run) starts.push_back(x);
    in_run = blue;
  }
  return starts;
}

class SessionWindow : public ::testing::Test {
 protected:
  void SetUp() override { server_.emplace(std::vector<std::string>{"--port", "0"}, options()); }

  ChildProcess::Options options(const std::string& log = {}) const {
    ChildProcess::Options o;
    o.unset_env = {"TOVANEL_SERVER", "TOVANEL_WINDOW_SIZE", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG",
                   "TOVANEL_HOST_FILE"};
    o.env = {{"NO_COLOR", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    if (log.empty())
      o.quiet_stderr = true;
    else
      o.stderr_path = dir_.path() + "/" + log;
    return o;
  }

  // A window-less host streaming the test picture; gives its ID.
  std::string start_host(const std::vector<std::string>& extra) {
    auto o = options("host.log");
    o.env["TOVANEL_HOST_FILE"] = dir_.path() + "/host.json";
    std::vector<std::string> argv = {built_program("src/shell/tovanel"),
                                     "--server",
                                     server_->url(),
                                     "--name",
                                     "Test host",
                                     "host",
                                     "--test-pattern",
                                     "--log-input",
                                     "--password",
                                     HOST_PASSWORD};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = ChildProcess::start(argv, o);
    const auto ready = host_.wait_for_line("READY ", 30s);
    std::smatch m;
    if (!ready || !std::regex_match(*ready, m, std::regex("READY id=([0-9]{9}) password=.*"))) return {};
    return m[1];
  }

  ChildProcess start_window(const Desktop& desktop, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
    auto o = options("window.log");
    o.env["DISPLAY"] = desktop.display();
    o.env["HOME"] = dir_.path() + "/home";
    o.env["XDG_CONFIG_HOME"] = dir_.path() + "/home/.config";
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv = {built_program("src/shell/tovanel"), "--server", server_->url(), "--name",
                                     "Window"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::start(argv, o);
  }

  std::string window_log() const { return read_file(dir_.path() + "/window.log"); }

  TempDir dir_;
  std::optional<TestServer> server_;
  ChildProcess host_;
};

}  // namespace

TEST_F(SessionWindow, TheSelfTestConnectsChatsGoesFullScreenAndSavesItsPicture) {
  const Desktop desktop("self-test", 1280, 800);
  const std::string id = start_host({"--kept-id", "--auto-reply", "hi from the host"});
  ASSERT_FALSE(id.empty()) << "the host did not register";
  const fs::path png = desktop.shots() / "self-test.png";
  // The picture is taken 15 s after the window opens: long after the session is up and in full
  // screen, even on a slow machine.
  auto window = start_window(
      desktop, {"ui-test", "--screenshot", png.string(), "--connect", id + ":" + HOST_PASSWORD, "--chat",
                "hello from the window", "--screen", "1", "--fullscreen", "bar", "--delay", "15"});
  ASSERT_EQ(window.wait_exit(90s), 0) << window_log();
  std::vector<std::string> records;
  while (auto line = window.read_line(1s)) records.push_back(*line);
  EXPECT_EQ(records, (std::vector<std::string>{
                         "RECENT " + id + " linux Test host",
                         "WINDOW maximized=Some(false) fullscreen=Some(true) size=Some([1280.0 800.0]) "
                         "bottom_corner_radius=0",
                         "SAVED " + png.string(),
                     }))
      << window_log();
  EXPECT_TRUE(host_.wait_for_line("CHAT them: hello from the window", 10s));

  // The picture: the other screen full width beside the side panel, the session bar open over
  // it at the top, the side panel at the right.
  const Shot shot(png);
  ASSERT_TRUE(shot.loaded());
  EXPECT_EQ(shot.width(), 1280);
  EXPECT_EQ(shot.height(), 800);
  EXPECT_TRUE(shows_bars(shot, 1280 - 300, 400));
  EXPECT_TRUE(Shot::near(shot.at(95, 40), SURFACE, 3));     // the floating bar's margin
  EXPECT_TRUE(Shot::near(shot.at(1270, 400), SURFACE, 3));  // the side panel
}

TEST_F(SessionWindow, AFileGoesOutThroughTheDialogAndTheBannerEndsAViewersSession) {
  const Desktop desktop("files-and-banner", 1280, 800);
  const std::string host_id = start_host({"--save-dir", dir_.path() + "/received"});
  ASSERT_FALSE(host_id.empty()) << "the host did not register";
  const std::string identity = dir_.path() + "/window-host.json";
  // The self-test's hosting password and kept ID let a viewer reach this window; its picture
  // comes long after the test.
  auto window = start_window(desktop,
                             {"ui-test", "--screenshot", dir_.path() + "/never.png", "--delay", "600",
                              "--host-password", WINDOW_PASSWORD, "--connect", host_id + ":" + HOST_PASSWORD},
                             {{"TOVANEL_HOST_FILE", identity}});
  // The session view of a 980 × 680 window: the picture under the session bar.
  ASSERT_TRUE(desktop.screen_shows("01-session", [](const Shot& s) { return shows_bars(s, 980, 400); }))
      << window_log();

  // Send file…: the leftmost outlined button of the session bar.
  const fs::path note = fs::path(dir_.path()) / "note.txt";
  std::ofstream(note) << "a note for the other computer";
  std::vector<int> buttons;
  ASSERT_TRUE(desktop.screen_shows("02-bar", [&](const Shot& s) {
    buttons = outline_crossings(s, 40, 0, 979);
    return buttons.size() == 8;  // Send file…, Full screen, Sound on (the host sends a tone), Disconnect
  })) << window_log();
  desktop.x("xdotool mousemove " + std::to_string((buttons[0] + buttons[1]) / 2) + " 54 click 1");
  const std::string dialog = "'Send to the remote computer'";
  ASSERT_EQ(desktop.x("timeout 20 xdotool search --sync --name " + dialog), 0) << window_log();
  // The path typed into the dialog's location field (at the top of the screen: the dialog is
  // taller than it). A busy machine may drop keys while the field comes up, so the typing is
  // repeated until the path shows in light text.
  desktop.x("xdotool search --name " + dialog + " windowfocus --sync");
  desktop.x("xdotool key ctrl+l");
  ASSERT_TRUE(eventually(
      [&] {
        desktop.x("xdotool key ctrl+a");
        desktop.x("xdotool type --delay 10 '" + note.string() + "'");
        return desktop.screen_shows(
            "03-dialog",
            [](const Shot& s) {
              return s.count(Rgb{230, 230, 230}, 50, 170, 14, 1080, 30) > 80;
            },
            3s);
      },
      30s));
  desktop.x("xdotool key Return");
  const auto received = host_.wait_for_line("FILE in \"note.txt\" Done", 30s);
  ASSERT_TRUE(received) << window_log();
  EXPECT_EQ(read_file(fs::path(dir_.path()) / "received" / "note.txt"), "a note for the other computer");
  // The new transfer opened the side panel beside the picture.
  EXPECT_TRUE(
      desktop.screen_shows("04-sent", [](const Shot& s) { return Shot::near(s.at(970, 400), SURFACE, 3); }));

  // Disconnect: the rightmost button. Then a viewer takes this computer.
  desktop.x("xdotool mousemove " + std::to_string(buttons.back() - 30) + " 54 click 1");
  std::smatch m;
  std::string window_id;
  ASSERT_TRUE(eventually([&] {
    const std::string kept = read_file(identity);
    if (!std::regex_search(kept, m, std::regex("\"id\": *\"([0-9]{9})\""))) return false;
    window_id = m[1];
    return true;
  }));
  auto viewer_options = options("viewer.log");
  auto viewer =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Ann",
                           "view", "--id", window_id, "--password", WINDOW_PASSWORD, "--frames", "1000000",
                           "--timeout", "90", "--send-chat", "hello from Ann"},
                          viewer_options);

  // The banner in its red card at the top of the page, with End session at its right end.
  int card_top = -1;
  ASSERT_TRUE(desktop.screen_shows("05-controlled", [&](const Shot& s) {
    for (int y = 100; y < 400 && card_top < 0; ++y)
      if (Shot::near(s.at(600, y), RED_BG, 3)) card_top = y;
    return card_top >= 0;
  })) << read_file(dir_.path() + "/viewer.log");
  // The viewer's chat line reaches the helper panel under the banner.
  EXPECT_TRUE(viewer.wait_for_line("CHAT me: hello from Ann", 30s));
  const auto end_button = outline_crossings(desktop.shot("06-banner"), card_top + 22, 244, 979);
  ASSERT_GE(end_button.size(), 2u);
  desktop.x("xdotool mousemove " + std::to_string(end_button.back() - 30) + " " +
            std::to_string(card_top + 36) + " click 1");
  EXPECT_EQ(viewer.wait_exit(30s), 1);
  EXPECT_NE(read_file(dir_.path() + "/viewer.log").find("The remote computer ended the session"),
            std::string::npos)
      << read_file(dir_.path() + "/viewer.log");
  EXPECT_TRUE(desktop.screen_shows(
      "07-ended", [&](const Shot& s) { return !Shot::near(s.at(600, card_top + 5), RED_BG, 3); }));

  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << window_log();
}
