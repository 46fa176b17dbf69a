// End to end: the program's window on a private X server beside the test signalling server and
// window-less hosts and viewers. The self-test role connects, chats, goes full screen with the
// session bar open, describes itself and saves its own picture; a person sends a file through
// the session bar's file dialog; and the person at this computer ends the session of a viewer
// controlling it from the banner on the Home page, for good.
#include "layout_check.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace tovanel::testsupport;
using namespace tovanel::uitest;
namespace fs = std::filesystem;

namespace {

constexpr auto WINDOW_PASSWORD = "wn7345";
constexpr Rgb SURFACE{17, 26, 48};
constexpr Rgb RED_BG{69, 22, 28};
// The session bar of a 980-point window, above the other computer's picture (which moves).
constexpr Area SESSION_BAR{0, 0, 979, 79};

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

// The self-test's CONTROL lines: each control's place and the visible area it was laid out in.
std::vector<PlacedControl> printed_controls(const std::vector<std::string>& records) {
  std::vector<PlacedControl> controls;
  for (const std::string& record : records) {
    std::istringstream in(record);
    std::string word, in_word;
    PlacedControl c;
    in >> word >> c.rect.x0 >> c.rect.y0 >> c.rect.x1 >> c.rect.y1 >> in_word >> c.area.x0 >> c.area.y0 >>
        c.area.x1 >> c.area.y1;
    if (word != "CONTROL" || !in) continue;
    std::getline(in >> std::ws, c.label);
    controls.push_back(std::move(c));
  }
  return controls;
}

// How many pixels differ between two pictures in the rectangle from (x0, y0) to (x1, y1),
// looking at every fourth pixel of every fourth row.
int differing_pixels(const Shot& a, const Shot& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y <= y1; y += 4)
    for (int x = x0; x <= x1; x += 4)
      if (!Shot::near(a.at(x, y), b.at(x, y), 8)) ++n;
  return n;
}

// A run of the accent colour, as a primary button's fill makes it, on one row of the screen.
struct Run {
  int x0, x1;
};
std::vector<Run> accent_runs(const Shot& s, int y, int x0, int x1) {
  std::vector<Run> runs;
  for (int x = x0; x <= x1; ++x) {
    if (!Shot::near(s.at(x, y), ACCENT, 6)) continue;
    if (runs.empty() || runs.back().x1 != x - 1) runs.push_back({x, x});
    runs.back().x1 = x;
  }
  return runs;
}

// The rows of a primary button between 50 and 100 points wide in the columns x0 to x1 (the
// chat's Send), top and bottom; none when no row has one.
std::optional<std::pair<int, int>> send_button_rows(const Shot& s, int x0, int x1, int y1) {
  std::optional<std::pair<int, int>> rows;
  for (int y = 0; y <= y1; ++y)
    for (const Run& run : accent_runs(s, y, x0, x1))
      if (run.x1 - run.x0 >= 50 && run.x1 - run.x0 <= 100) {
        if (!rows) rows.emplace(y, y);
        rows->second = y;
      }
  return rows;
}

// The box of the first field's fill (FIELD) in the columns x0 to x1 from y0 down: the rows in a
// row where more than 100 of its pixels lie, and their leftmost and rightmost.
std::optional<Area> field_box(const Shot& s, int x0, int y0, int x1) {
  constexpr Rgb FIELD{9, 17, 33};
  std::optional<Area> box;
  for (int y = std::max(y0, 0); y < s.height(); ++y) {
    if (s.count(FIELD, 2, x0, y, x1, y) <= 100) {
      if (box) break;
      continue;
    }
    int left = x1, right = x0;
    for (int x = x0; x <= x1; ++x)
      if (Shot::near(s.at(x, y), FIELD, 2)) left = std::min(left, x), right = std::max(right, x);
    if (!box) box = Area{left, y, right, y};
    box->x0 = std::min(box->x0, left);
    box->x1 = std::max(box->x1, right);
    box->y1 = y;
  }
  return box;
}

// The rightmost column of the text drawn inside `field` (its outline left out): where the hint,
// drawn whole, ends. None when the field shows no text.
std::optional<int> text_end(const Shot& s, const Area& field) {
  std::optional<int> end;
  for (int y = field.y0 + 3; y <= field.y1 - 3; ++y)
    for (int x = field.x0 + 3; x <= field.x1 - 3; ++x) {
      const Rgb p = s.at(x, y);
      if (p.r + p.g + p.b > 200 && p.b - p.r < 80) end = std::max(end.value_or(x), x);
    }
  return end;
}

bool has_control(const std::vector<PlacedControl>& controls, const std::string& label) {
  return std::any_of(controls.begin(), controls.end(),
                     [&](const PlacedControl& c) { return c.label == label; });
}

class SessionWindow : public ::testing::Test {
 protected:
  void SetUp() override { server_.emplace(std::vector<std::string>{"--port", "0"}, options()); }

  ChildProcess::Options options(const std::string& log = {}) const {
    ChildProcess::Options o;
    o.unset_env = {"TOVANEL_SERVER", "TOVANEL_WINDOW_SIZE", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG",
                   "TOVANEL_HOST_FILE"};
    o.env = program_env();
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
                            const std::map<std::string, std::string>& env = {},
                            const std::string& log = "window.log") {
    auto o = options(log);
    o.env["DISPLAY"] = desktop.display();
    o.env["HOME"] = dir_.path() + "/home";
    o.env["XDG_CONFIG_HOME"] = dir_.path() + "/home/.config";
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv = {built_program("src/shell/tovanel"), "--server", server_->url(), "--name",
                                     "Window"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::start(argv, o);
  }

  std::string window_log(const std::string& log = "window.log") const {
    return read_file(dir_.path() + "/" + log);
  }

  // What a hosting window (logging to host-window.log) and the viewer it serves (viewer.log) said.
  std::string hosting_logs() const {
    return "viewer:\n" + window_log("viewer.log") + "hosting window:\n" + window_log("host-window.log");
  }

  // The kept ID that a window hosting under the identity file `identity` registered with.
  static std::string kept_id(const std::string& identity) {
    std::string id;
    eventually([&] {
      std::smatch m;
      const std::string kept = read_file(identity);
      if (!std::regex_search(kept, m, std::regex("\"id\": *\"([0-9]{9})\""))) return false;
      id = m[1];
      return true;
    });
    return id;
  }

  // The top of the red card of the controlled banner, when the window shows it.
  static std::optional<int> banner_top(const Shot& s) {
    for (int y = 100; y < 400; ++y)
      if (Shot::near(s.at(600, y), RED_BG, 3)) return y;
    return std::nullopt;
  }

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
  auto window =
      start_window(desktop,
                   {"ui-test", "--screenshot", dir_.path() + "/never.png", "--delay", "600",
                    "--host-password", WINDOW_PASSWORD, "--connect", host_id + ":" + HOST_PASSWORD},
                   {{"TOVANEL_HOST_FILE", identity}, {"PULSE_SERVER", "unix:" + dir_.path() + "/no-sound"}});
  // The session view of a 980 × 680 window: the picture under the session bar.
  ASSERT_TRUE(desktop.screen_shows("01-session", [](const Shot& s) { return shows_bars(s, 980, 400); }))
      << window_log();

  // Send file…: the leftmost outlined button of the session bar.
  const fs::path note = fs::path(dir_.path()) / "note.txt";
  std::ofstream(note) << "a note for the other computer";
  std::vector<int> buttons;
  ASSERT_TRUE(desktop.screen_settles(
      "02-bar",
      [&](const Shot& s) {
        buttons = outline_crossings(s, 40, 0, 979);
        // Send file…, Full screen, Disconnect: the host sends a tone, but this computer has no
        // sound output, so there is no sound button.
        return buttons.size() == 6;
      },
      SESSION_BAR))
      << window_log();
  desktop.x("xdotool mousemove " + std::to_string((buttons[0] + buttons[1]) / 2) + " 54 click 1");
  const std::string dialog = "'Send to the remote computer'";
  ASSERT_EQ(desktop.x("timeout 20 xdotool search --sync --name " + dialog), 0) << window_log();
  // The window goes on drawing while the dialog is up: with the dialog moved aside, the other
  // computer's picture keeps changing under the session bar (its square moves).
  desktop.x("xdotool search --name " + dialog + " windowmove 1000 0");
  const Shot aside = desktop.shot("03-dialog-aside");
  EXPECT_TRUE(desktop.screen_shows(
      "03-window-drawing", [&](const Shot& s) { return differing_pixels(aside, s, 0, 100, 979, 679) > 50; },
      20s))
      << window_log();
  desktop.x("xdotool search --name " + dialog + " windowmove 0 0");
  // The path goes into the dialog's location field (at the top of the screen: the dialog is
  // taller than it) as one paste, since a path typed fast into a field that completes what it is
  // given comes out mangled now and then. Control-L opens the field, focused (its outline in GTK's
  // blue); the keys are let go only once it shows: GTK hands the keys of a focused field to it
  // even before it has made the field's window, and complains about each (Gtk-CRITICAL). Then
  // Control-A and Control-V put the path in it, and Return goes only once the field shows the path
  // and the dialog has taken it (its Open button, at the foot of the screen right of Cancel, turns
  // from grey to light text).
  const fs::path clip = fs::path(dir_.path()) / "clip.txt";
  std::ofstream(clip) << note.string();
  desktop.x("xclip -selection clipboard " + clip.string());
  const auto dialog_here = [](const Shot& s) {
    return Shot::near(s.at(600, 400), Rgb{45, 45, 45}, 3) && Shot::near(s.at(1050, 400), Rgb{45, 45, 45}, 3);
  };
  ASSERT_TRUE(desktop.screen_shows("03-dialog-back", dialog_here)) << window_log();
  desktop.x("xset r off");  // a held key does not repeat
  desktop.x("xdotool search --name " + dialog + " windowfocus --sync keydown ctrl+l");
  const bool location_shown = desktop.screen_shows("03-location", [](const Shot& s) {
    return s.count(Rgb{21, 83, 158}, 10, 170, 5, 1080, 9) > 500;
  });
  desktop.x("xdotool keyup ctrl+l");
  ASSERT_TRUE(location_shown) << window_log();
  desktop.x("xdotool key ctrl+a ctrl+v");
  ASSERT_TRUE(desktop.screen_shows("03-dialog", [](const Shot& s) {
    return s.count(Rgb{230, 230, 230}, 50, 170, 14, 1080, 30) > 80 &&
           s.count(Rgb{238, 238, 236}, 20, 1005, 780, 1095, 799) >= 8;
  })) << window_log();
  desktop.x("xdotool key Return");
  const auto received = host_.wait_for_line("FILE in \"note.txt\" Done", 30s);
  ASSERT_TRUE(received) << window_log();
  // The dialog came and went without a complaint from GTK.
  EXPECT_EQ(window_log().find("Gtk-CRITICAL"), std::string::npos) << window_log();
  EXPECT_EQ(read_file(fs::path(dir_.path()) / "received" / "note.txt"), "a note for the other computer");
  // The new transfer opened the side panel beside the picture.
  EXPECT_TRUE(
      desktop.screen_shows("04-sent", [](const Shot& s) { return Shot::near(s.at(970, 400), SURFACE, 3); }));

  // Disconnect: the rightmost button. Then a viewer takes this computer.
  desktop.x("xdotool mousemove " + std::to_string(buttons.back() - 30) + " 54 click 1");
  const std::string window_id = kept_id(identity);
  ASSERT_FALSE(window_id.empty());
  auto viewer_options = options("viewer.log");
  auto viewer =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Ann",
                           "view", "--id", window_id, "--password", WINDOW_PASSWORD, "--frames", "1000000",
                           "--timeout", "90", "--send-chat", "hello from Ann"},
                          viewer_options);

  // The banner in its red card at the top of the page, with End session at its right end.
  int card_top = -1;
  std::vector<int> end_button;
  ASSERT_TRUE(desktop.screen_settles("05-controlled", [&](const Shot& s) {
    card_top = banner_top(s).value_or(-1);
    end_button = card_top >= 0 ? outline_crossings(s, card_top + 22, 244, 979) : std::vector<int>{};
    return end_button.size() >= 2;
  })) << read_file(dir_.path() + "/viewer.log");
  // The viewer's chat line reaches the helper panel under the banner.
  EXPECT_TRUE(viewer.wait_for_line("CHAT me: hello from Ann", 30s));
  desktop.x("xdotool mousemove " + std::to_string(end_button.back() - 30) + " " +
            std::to_string(card_top + 36) + " click 1");
  EXPECT_EQ(viewer.wait_exit(30s), 1);
  EXPECT_NE(read_file(dir_.path() + "/viewer.log")
                .find(" frames: The person at the other computer ended this session.\n"),
            std::string::npos)
      << read_file(dir_.path() + "/viewer.log");
  EXPECT_TRUE(desktop.screen_shows(
      "07-ended", [&](const Shot& s) { return !Shot::near(s.at(600, card_top + 5), RED_BG, 3); }));

  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << window_log();
}

// Two windows: the person at the hosting one ends the session of the viewing one. The viewing
// window shows the end on its Home page instead of reconnecting with the same password, so the
// banner does not come back without anyone at the host agreeing.
TEST_F(SessionWindow, EndSessionAtTheHostIsNotUndoneByAnAutomaticReconnect) {
  const Desktop host_desktop("end-session-host", 1280, 800);
  const Desktop viewer_desktop("end-session-viewer", 1280, 800);
  const std::string identity = dir_.path() + "/window-host.json";
  auto host_window = start_window(host_desktop,
                                  {"ui-test", "--screenshot", dir_.path() + "/never-host.png", "--delay",
                                   "600", "--host-password", WINDOW_PASSWORD},
                                  {{"TOVANEL_HOST_FILE", identity}}, "host-window.log");
  const std::string id = kept_id(identity);
  ASSERT_FALSE(id.empty()) << window_log("host-window.log");
  auto viewer_window =
      start_window(viewer_desktop,
                   {"ui-test", "--screenshot", dir_.path() + "/never-viewer.png", "--delay", "600",
                    "--connect", id + ":" + WINDOW_PASSWORD},
                   {{"TOVANEL_HOST_FILE", dir_.path() + "/viewer-host.json"}}, "viewer-window.log");

  const auto both_logs = [&] {
    return "viewing window:\n" + window_log("viewer-window.log") + "hosting window:\n" +
           window_log("host-window.log");
  };
  // The viewing window shows the session bar's outlined buttons, the hosting one its banner.
  ASSERT_TRUE(viewer_desktop.screen_shows("01-viewer-session", [](const Shot& s) {
    return outline_crossings(s, 40, 0, 979).size() >= 6;
  })) << both_logs();
  int card_top = -1;
  std::vector<int> end_button;
  ASSERT_TRUE(host_desktop.screen_settles("01-controlled", [&](const Shot& s) {
    card_top = banner_top(s).value_or(-1);
    end_button = card_top >= 0 ? outline_crossings(s, card_top + 22, 244, 979) : std::vector<int>{};
    return end_button.size() >= 2;
  })) << both_logs();
  host_desktop.x("xdotool mousemove " + std::to_string(end_button.back() - 30) + " " +
                 std::to_string(card_top + 36) + " click 1");

  // Home with the Connect form at once: a planned reconnect would show its overlay instead.
  EXPECT_TRUE(viewer_desktop.screen_shows("03-viewer-home", [](const Shot& s) {
    return connect_button(s).has_value();
  })) << both_logs();
  // The window shows Home as soon as it sees the session over; the session's own log line may
  // come a moment later.
  EXPECT_TRUE(eventually(
      [&] {
        return window_log("viewer-window.log")
                   .find("viewer session over: The person at the other computer ended this session.\n") !=
               std::string::npos;
      },
      10s))
      << both_logs();

  // A reconnect would start 2 s after the end and reach the host moments later: well after
  // that the banner is still gone and the host has seen one viewer only.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(banner_top(host_desktop.shot("04-host-later")));
  EXPECT_TRUE(connect_button(viewer_desktop.shot("05-viewer-later")));
  const std::string host_log = window_log("host-window.log");
  std::size_t incoming = 0;
  for (auto at = host_log.find("incoming connection"); at != std::string::npos;
       at = host_log.find("incoming connection", at + 1))
    ++incoming;
  EXPECT_EQ(incoming, 1u) << both_logs();

  ASSERT_TRUE(viewer_desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(viewer_window.wait_exit(60s), 0) << window_log("viewer-window.log");
  ASSERT_TRUE(host_desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(host_window.wait_exit(60s), 0) << window_log("host-window.log");
}

// The person at the hosting window closes it during a session: that ends the session as "End
// session" does. The viewer learns that the other computer's person ended it, which a viewing
// window does not undo by connecting again, instead of losing the connection.
TEST_F(SessionWindow, ClosingTheHostingWindowEndsTheSessionAsEndSessionDoes) {
  const Desktop desktop("close-host", 1280, 800);
  const std::string identity = dir_.path() + "/window-host.json";
  auto window = start_window(desktop,
                             {"ui-test", "--screenshot", dir_.path() + "/never.png", "--delay", "600",
                              "--host-password", WINDOW_PASSWORD},
                             {{"TOVANEL_HOST_FILE", identity}}, "host-window.log");
  const std::string id = kept_id(identity);
  ASSERT_FALSE(id.empty()) << window_log("host-window.log");
  auto viewer = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Ann", "view", "--id", id,
       "--password", WINDOW_PASSWORD, "--frames", "1000000", "--timeout", "90"},
      options("viewer.log"));
  ASSERT_TRUE(desktop.screen_shows("01-controlled", [](const Shot& s) { return banner_top(s).has_value(); }))
      << hosting_logs();

  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(viewer.wait_exit(30s), 1) << hosting_logs();
  EXPECT_NE(read_file(dir_.path() + "/viewer.log")
                .find(" frames: The person at the other computer ended this session.\n"),
            std::string::npos)
      << hosting_logs();
  EXPECT_EQ(window.wait_exit(60s), 0) << hosting_logs();
}

// The window at its smallest size, 820 × 560, showing a host with the longest name there can be,
// whose sound it plays, whose file it has received and who has answered its chat message: the
// session row, full screen with the floating bar over the side panel, and the Settings page. In
// each picture every control lies inside the window and inside its own panel or card, and none
// covers another (the self-test lists the controls it drew, and the chat's lines with them). The
// pictures stay in the build folder (tests/ui/smallest).
TEST_F(SessionWindow, AtItsSmallestSizeEveryControlFits) {
  constexpr int WIDTH = 820, HEIGHT = 560;
  const Desktop desktop("smallest", WIDTH, HEIGHT);
  const PulseServer sound;
  const fs::path file = fs::path(dir_.path()) / "a-file-with-a-rather-long-name-for-the-list.txt";
  std::ofstream(file) << "from the host";
  auto host_options = options("host.log");
  host_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/host.json";
  host_ = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", std::string(40, 'W'), "host",
       "--test-pattern", "--log-input", "--password", HOST_PASSWORD, "--send-file", file.string(),
       "--auto-reply", "a reply from the host"},
      host_options);
  const auto ready = host_.wait_for_line("READY ", 30s);
  std::smatch m;
  ASSERT_TRUE(ready && std::regex_match(*ready, m, std::regex("READY id=([0-9]{9}) password=.*")));
  const std::string id = m[1];

  std::map<std::string, std::string> env = sound.env();
  env["TOVANEL_WINDOW_SIZE"] = std::to_string(WIDTH) + "," + std::to_string(HEIGHT);
  env["TOVANEL_TEST_CONTROLS"] = "1";
  const auto run = [&](const std::string& name, std::vector<std::string> args) {
    const fs::path png = desktop.shots() / (name + ".png");
    args.insert(args.begin(), {"ui-test", "--screenshot", png.string()});
    auto window = start_window(desktop, args, env);
    EXPECT_EQ(window.wait_exit(90s), 0) << window_log();
    std::vector<std::string> records;
    while (auto line = window.read_line(1s)) records.push_back(*line);
    EXPECT_TRUE(Shot(png).loaded()) << name;
    const auto controls = printed_controls(records);
    std::string faults;
    for (const auto& fault : layout_faults(controls, WIDTH, HEIGHT)) faults += "  " + fault + "\n";
    EXPECT_TRUE(faults.empty()) << name << ":\n" << faults;
    return controls;
  };

  // The picture comes 15 s after the window opens: long after the session, its sound and the
  // host's file have come, even on a slow machine.
  const std::vector<std::string> session = {
      "--connect", id + ":" + HOST_PASSWORD, "--chat", "hello", "--delay", "15"};
  auto controls = run("01-session", session);
  for (const char* label : {"Connected", "Send file\u2026", "Full screen", "Sound on", "Disconnect", "Show"})
    EXPECT_TRUE(has_control(controls, label)) << label;
  // The Chat button reads "Chat (1)" in the one frame in which the host's answer has just come.
  EXPECT_TRUE(std::any_of(controls.begin(), controls.end(),
                          [](const PlacedControl& c) { return c.label.starts_with("Chat"); }));
  // The host's answer in the side panel: its long name cut short on a line of its own, the answer
  // on one line under it.
  const auto speaker = std::find_if(controls.begin(), controls.end(),
                                    [](const PlacedControl& c) { return c.label.starts_with("WWW"); });
  const auto reply = std::find_if(controls.begin(), controls.end(),
                                  [](const PlacedControl& c) { return c.label == "a reply from the host"; });
  ASSERT_NE(speaker, controls.end());
  ASSERT_NE(reply, controls.end());
  EXPECT_TRUE(speaker->label.ends_with("\u2026:")) << speaker->label;
  EXPECT_GE(speaker->rect.x0, WIDTH - 300);
  EXPECT_GE(reply->rect.x0, WIDTH - 300);
  EXPECT_GE(reply->rect.y0, speaker->rect.y1);
  EXPECT_LT(reply->rect.height(), 30);

  auto fullscreen = session;
  fullscreen.insert(fullscreen.end(), {"--fullscreen", "bar"});
  controls = run("02-fullscreen", fullscreen);
  for (const char* label : {"Exit full screen", "Disconnect", "Show"})
    EXPECT_TRUE(has_control(controls, label)) << label;

  controls = run("03-settings", {"--page", "settings", "--delay", "3"});
  for (const char* label : {"##new-password", "##password-again", "Turn on"})
    EXPECT_TRUE(has_control(controls, label)) << label;
}

// The hosting window at its smallest size, 820 × 560: fifteen files dropped on it go to the viewer
// controlling this computer. The helper panel's list of them scrolls within a part of the page,
// so that the viewer's chat line, the message field and Send are in view at the top of the page,
// where the person here reads and answers without scrolling the whole page.
TEST_F(SessionWindow, AtItsSmallestSizeTheHostsChatStaysInViewAfterFifteenFilesSent) {
  constexpr int WIDTH = 820, HEIGHT = 560;
  const Desktop desktop("host-transfers", WIDTH, HEIGHT);
  const std::string identity = dir_.path() + "/window-host.json";
  auto window = start_window(desktop,
                             {"ui-test", "--screenshot", dir_.path() + "/never.png", "--delay", "600",
                              "--host-password", WINDOW_PASSWORD},
                             {{"TOVANEL_HOST_FILE", identity},
                              {"TOVANEL_WINDOW_SIZE", std::to_string(WIDTH) + "," + std::to_string(HEIGHT)}},
                             "host-window.log");
  const std::string id = kept_id(identity);
  ASSERT_FALSE(id.empty()) << window_log("host-window.log");
  auto viewer = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Ann", "--save-dir",
       dir_.path() + "/received", "view", "--id", id, "--password", WINDOW_PASSWORD, "--frames", "1000000",
       "--timeout", "150", "--send-chat", "hello from Ann"},
      options("viewer.log"));
  ASSERT_TRUE(desktop.screen_shows("01-controlled", [](const Shot& s) { return banner_top(s).has_value(); }))
      << hosting_logs();
  ASSERT_TRUE(viewer.wait_for_line("CHAT me: hello from Ann", 60s)) << hosting_logs();

  std::vector<fs::path> files;
  fs::create_directories(fs::path(dir_.path()) / "outgoing");
  for (int i = 1; i <= 15; ++i) {
    files.push_back(fs::path(dir_.path()) / "outgoing" / ("file-" + std::to_string(i) + ".txt"));
    std::ofstream(files.back()) << "file " << i << " from the host";
  }
  ASSERT_TRUE(desktop.drop_files("Tovanel Remote Desktop", files, WIDTH / 2, HEIGHT / 2)) << hosting_logs();
  std::set<std::string> received;
  while (received.size() < files.size()) {
    const auto line = viewer.wait_for_line("FILE in ", 60s);
    ASSERT_TRUE(line) << received.size() << " files received\n" << hosting_logs();
    if (line->find(" Done ") != std::string::npos) received.insert(*line);
  }

  // The page's top, under the banner: the helper panel's title row, the list, the chat, and the
  // field with Send, all above the status line at the window's foot.
  const int page_bottom = HEIGHT - 62;
  std::optional<std::pair<int, int>> send;
  std::optional<Area> field;
  ASSERT_TRUE(desktop.screen_settles("02-fifteen-sent", [&](const Shot& s) {
    send = send_button_rows(s, 250, WIDTH - 1, page_bottom);
    field = send ? field_box(s, 250, send->first - 5, WIDTH - 1) : std::nullopt;
    return send.has_value() && field.has_value();
  })) << hosting_logs();
  EXPECT_GE(send->second - send->first, 30) << "Send is cut by the page's foot";
  EXPECT_LT(send->second, page_bottom);
  EXPECT_GE(field->y1 - field->y0, 30);
  // The viewer's line in the chat over the field: its speaker, "Ann:", in amber.
  const Shot shot = desktop.shot("03-chat");
  const int banner = banner_top(shot).value_or(0);
  EXPECT_GT(shot.count(Rgb{251, 191, 36}, 10, 250, banner + 60, WIDTH - 1, field->y0 - 1), 20);

  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << hosting_logs();
}

// After a line longer than the field is sent from the side panel's chat, the empty field that has
// the keyboard again shows its hint whole, as it did before anything was typed: it ends where it
// ended then.
TEST_F(SessionWindow, AfterALongChatLineTheEmptyFieldShowsItsWholeHint) {
  const Desktop desktop("chat-hint", 1280, 800);
  const std::string id = start_host({});
  ASSERT_FALSE(id.empty()) << "the host did not register";
  auto window = start_window(desktop, {"ui-test", "--screenshot", dir_.path() + "/never.png", "--delay",
                                       "600", "--connect", id + ":" + HOST_PASSWORD, "--chat", "hello"});
  ASSERT_TRUE(host_.wait_for_line("CHAT them: hello", 90s)) << window_log();

  // The field at the foot of the side panel (the right 300 points of the 980-point window).
  std::optional<Area> field;
  ASSERT_TRUE(desktop.screen_shows("01-panel", [&](const Shot& s) {
    field = field_box(s, 680, 400, 979);
    return field && field->y1 - field->y0 >= 30;
  })) << window_log();
  const Area still{field->x0 + 20, field->y0 + 3, field->x1 - 3, field->y1 - 3};
  // Where the field's text ends once the screen has settled.
  const auto settled_text_end = [&](const std::string& name) {
    std::optional<int> end;
    if (!desktop.screen_settles(
            name,
            [&](const Shot& s) {
              end = text_end(s, *field);
              return end.has_value();
            },
            still))
      end.reset();
    return end;
  };
  const std::optional<int> hint_end = settled_text_end("02-hint");
  ASSERT_TRUE(hint_end) << window_log();

  const std::string line = "a line of chat that is a good deal longer than the field it is typed in";
  desktop.x("xdotool mousemove " + std::to_string((field->x0 + field->x1) / 2) + " " +
            std::to_string((field->y0 + field->y1) / 2) + " click 1");
  desktop.x("xdotool type --delay 20 '" + line + "'");
  desktop.x("xdotool key Return");
  ASSERT_TRUE(host_.wait_for_line("CHAT them: " + line, 60s)) << window_log();
  const std::optional<int> end_after = settled_text_end("03-after-a-long-line");
  ASSERT_TRUE(end_after) << window_log();
  EXPECT_NEAR(*end_after, *hint_end, 2);

  ASSERT_TRUE(desktop.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << window_log();
}
