// End to end: the real program's window on a private X server, beside the test signalling server
// and a window-less host that streams the test picture and logs the input it gets. The test uses
// the window as a person would, through xdotool, and looks at it through screenshots: it types the
// other computer's ID, cuts and pastes it back with the edit menu, types the password, connects,
// sees the colour bars, clicks and types into the picture, disconnects, finds the other computer
// among the recent ones (it runs under a lasting ID), renames it, removes it and closes the window.
// A recent computer is also picked and its password typed at once. The screenshots stay in the
// build folder (tests/ui/<test name>) for people to look at.
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;
using namespace tovanel::testsupport;
using namespace tovanel::uitest;
namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_WIDTH = 980, WINDOW_HEIGHT = 680;

constexpr Rgb GREEN_BG{14, 59, 54};

// The header's pill shows the green tone once this computer is registered.
bool online(const Shot& s) {
  return s.count(GREEN_BG, 2, 800, 40, WINDOW_WIDTH - 1, 109) > 0;
}

// How many pixels of text colour there are in the rectangle around (cx, cy): typed text makes
// many, an empty field (its hint is muted, its caret a thin line) few.
int text_pixels(const Shot& s, int cx, int cy, int half_width, int half_height) {
  return s.count(Rgb{240, 244, 252}, 40, cx - half_width, cy - half_height, cx + half_width,
                 cy + half_height);
}

// The lowest row of the page that holds two or more outlined buttons side by side (a recent
// computer's Rename and Remove): their centres, left to right.
std::vector<std::pair<int, int>> lowest_button_pair(const Shot& s) {
  constexpr int BUTTON_HEIGHT = 36;
  for (int y = std::min(s.height(), WINDOW_HEIGHT) - 1; y >= 130; --y) {
    std::vector<std::pair<int, int>> found;
    int run = 0;
    for (int x = 240; x <= std::min(s.width(), WINDOW_WIDTH); ++x) {
      if (x < std::min(s.width(), WINDOW_WIDTH) && Shot::near(s.at(x, y), ACCENT, 30)) {
        ++run;
        continue;
      }
      // The straight part of an outline's lower edge; a filled button's rows are wider.
      if (run >= 40 && run <= 100) found.emplace_back(x - run / 2, y - BUTTON_HEIGHT / 2);
      run = 0;
    }
    if (found.size() >= 2) return found;
  }
  return {};
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { server_.emplace(std::vector<std::string>{"--port", "0"}, quiet()); }

  ChildProcess::Options quiet() const {
    ChildProcess::Options options;
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_WINDOW_SIZE", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    options.env = program_env();
    options.quiet_stderr = true;
    return options;
  }

  // Right-clicks at (px, py) as a person does, the button held until the window has seen it go
  // down; waits for the menu to cover the pixel below the pointer and to stand still; and chooses
  // the first item that can be chosen from the keyboard, `down` items further. Each Down must have
  // moved the menu's highlight before the next key goes, Return goes only once the highlight
  // stands on the item, and the choice is made once the menu has gone.
  bool menu_choice(const std::string& name, int px, int py, int down) {
    const Rgb before = desktop_.shot(name + "-before").at(px + 30, py + 20);
    desktop_.x("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 3");
    // The first answer: the window has the press; the second: it has drawn the frame for it.
    desktop_.caught_up();
    desktop_.caught_up();
    desktop_.x("xdotool mouseup 3");
    const Area menu{px, py, px + 200, py + 160};
    Shot shown;
    if (!desktop_.screen_settles(
            name,
            [&](const Shot& s) {
              shown = s;
              return !Shot::near(s.at(px + 30, py + 20), before, 0);
            },
            menu, 30s))
      return false;
    for (int i = 0; i < down; ++i) {
      const Shot before_key = shown;
      desktop_.x("xdotool key Down");
      const auto highlight_moved = [&](const Shot& s) {
        int changed = 0;
        for (int y = py + 10; y < std::min(s.height(), py + 160); ++y)
          for (int x = px; x < std::min(s.width(), px + 200); ++x)
            changed += Shot::near(s.at(x, y), before_key.at(x, y), 0) ? 0 : 1;
        shown = s;
        return changed > 200;
      };
      if (!desktop_.screen_settles(name + "-highlight" + std::to_string(i), highlight_moved, menu, 30s))
        return false;
    }
    // The menu has gone once the pixel below the pointer is back: until then it holds the pointer
    // and takes the next click (which would only close it), and its own light text lies over the
    // field that the next step looks at.
    desktop_.x("xdotool key Return");
    return desktop_.screen_shows(
        name + "-closed", [&](const Shot& s) { return Shot::near(s.at(px + 30, py + 20), before, 0); });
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

  TempDir dir_;
  // A folder of screenshots for each test, since tests may run side by side.
  Desktop desktop_{::testing::UnitTest::GetInstance()->current_test_info()->name(), 1280, 800};
  std::optional<TestServer> server_;
};

}  // namespace

TEST_F(WindowEndToEnd, ConnectsByTypedIdShowsTheOtherScreenAndSendsClicksAndText) {
  auto host_options = quiet();
  host_options.quiet_stderr = false;
  host_options.stderr_path = dir_.path() + "/host.log";
  host_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/host.json";
  auto host = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Test host", "host",
       "--kept-id", "--test-pattern", "--log-input", "--password", HOST_PASSWORD},
      host_options);
  const auto ready = host.wait_for_line("READY ", 30s);
  ASSERT_TRUE(ready) << "the host did not register";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*ready, m, std::regex("READY id=([0-9]{3})([0-9]{3})([0-9]{3}) password=.*")));
  const std::string typed_id = std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]);

  auto window_options = quiet();
  window_options.quiet_stderr = false;
  window_options.stderr_path = dir_.path() + "/window.log";
  window_options.env["DISPLAY"] = desktop_.display();
  window_options.env["HOME"] = dir_.path() + "/home";
  window_options.env["XDG_CONFIG_HOME"] = dir_.path() + "/config";
  window_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/window-host.json";
  auto window = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_->url(), "--name", "Window"}, window_options);

  // The home screen, with this computer online.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(desktop_.screen_settles("01-home", [&](const Shot& s) {
    return (button = connect_button(s)) && online(s);
  })) << read_file(window_options.stderr_path);
  const int field_y = button->second + 18;
  const int id_x = button->first - 6 - 150 - 6 - 95;
  const int password_x = button->first - 6 - 75;

  // The ID typed, cut with the edit menu (onto the clipboard), then pasted back.
  desktop_.x("xdotool mousemove " + std::to_string(id_x) + " " + std::to_string(field_y) + " click 1");
  desktop_.x("xdotool type --delay 20 '" + typed_id + "'");
  const auto has_text = [&](const Shot& s) { return text_pixels(s, id_x, field_y, 85, 9) > 60; };
  ASSERT_TRUE(desktop_.screen_shows("02-typed", has_text));
  // Control-A selects it all: the selection's colour lies behind the text.
  desktop_.x("xdotool key ctrl+a");
  ASSERT_TRUE(desktop_.screen_shows("02-selected", [&](const Shot& s) {
    return s.count(Rgb{36, 79, 150}, 12, id_x - 85, field_y - 9, id_x + 85, field_y + 9) > 200;
  })) << read_file(window_options.stderr_path);
  ASSERT_TRUE(menu_choice("03-menu-cut", id_x, field_y, 1)) << read_file(window_options.stderr_path);
  std::string clipboard;
  EXPECT_TRUE(eventually(
      [&] {
        FILE* out = popen(
            ("DISPLAY=" + desktop_.display() + " xclip -o -selection clipboard 2>/dev/null").c_str(), "r");
        std::array<char, 64> buffer{};
        clipboard.assign(buffer.data(), fread(buffer.data(), 1, buffer.size() - 1, out));
        pclose(out);
        return clipboard == typed_id;
      },
      10s))
      << "the clipboard holds '" << clipboard << "'";
  EXPECT_TRUE(desktop_.screen_shows("04-cut", [&](const Shot& s) { return !has_text(s); }));
  // Pasted back through the menu.
  ASSERT_TRUE(menu_choice("05-menu-paste", id_x, field_y, 1)) << read_file(window_options.stderr_path);
  EXPECT_TRUE(desktop_.screen_shows("06-pasted", has_text)) << read_file(window_options.stderr_path);

  // The password field takes the keys (its caret shows), then holds the password (masked), and only
  // then is Connect clicked. Inside the field's outline only the caret and the text change.
  const auto field_changes = [&](const Shot& a, const Shot& b) {
    int n = 0;
    for (int y = field_y - 12; y <= field_y + 12; ++y)
      for (int x = password_x - 68; x <= password_x + 68; ++x)
        n += Shot::near(a.at(x, y), b.at(x, y), 8) ? 0 : 1;
    return n;
  };
  Shot before = desktop_.shot("06-password-before");
  desktop_.x("xdotool mousemove " + std::to_string(password_x) + " " + std::to_string(field_y) + " click 1");
  EXPECT_TRUE(desktop_.screen_settles("06-password-field", [&](const Shot& s) {
    return field_changes(before, s) >= 5;
  })) << read_file(window_options.stderr_path);
  before = desktop_.shot("06-password-caret");
  desktop_.x(std::string("xdotool type --delay 20 ") + HOST_PASSWORD);
  EXPECT_TRUE(desktop_.screen_settles("06-password", [&](const Shot& s) {
    return field_changes(before, s) >= 20;
  })) << read_file(window_options.stderr_path);
  desktop_.x("xdotool mousemove " + std::to_string(button->first + 60) + " " +
             std::to_string(button->second + 20) + " click 1");

  // The other computer's picture fills the window below the session bar.
  ASSERT_TRUE(desktop_.screen_shows("07-remote-screen", [](const Shot& s) {
    return shows_bars(s, WINDOW_WIDTH, 400);
  })) << read_file(window_options.stderr_path);
  EXPECT_TRUE(host.wait_for_line("controlled=true", 30s));

  // A click and typed text reach the host.
  desktop_.x("xdotool mousemove 500 400 click 1");
  desktop_.x("xdotool type --delay 40 hi");
  EXPECT_TRUE(eventually([&] {
    const std::string log = host_log();
    return log.find("MouseButton { button: Left, down: true }") != std::string::npos &&
           log.find("MouseButton { button: Left, down: false }") != std::string::npos &&
           typed_at_host() == "hi";
  })) << host_log();

  // Disconnect: the host is free again and the window is back home.
  desktop_.x("xdotool mousemove 950 54 click 1");
  EXPECT_TRUE(host.wait_for_line("controlled=false", 30s));
  EXPECT_TRUE(
      desktop_.screen_shows("08-home-again", [](const Shot& s) { return connect_button(s).has_value(); }));

  // The host runs under its lasting ID, so it is now a recent computer, in the settings file and
  // at the foot of the page, where it is renamed and then removed.
  const fs::path settings = dir_.path() + "/config/tovanel/settings.json";
  const auto recent = [&] { return nlohmann::json::parse(read_file(settings), nullptr, false)["recent"]; };
  const std::string id = std::string(m[1]) + std::string(m[2]) + std::string(m[3]);
  ASSERT_EQ(recent().size(), 1u) << read_file(settings);
  EXPECT_EQ(recent()[0]["id"], id);
  EXPECT_EQ(recent()[0]["name"], "Test host");
  EXPECT_EQ(recent()[0]["os"], "linux");
  // The row's Rename and Remove: the lowest pair of outlined buttons, below the Connect form.
  const auto row_buttons = [](const Shot& s) {
    const auto form = connect_button(s);
    auto pair = lowest_button_pair(s);
    if (!form || pair.empty() || pair[0].second < form->second) pair.clear();
    return pair;
  };
  const auto click = [&](std::pair<int, int> at) {
    desktop_.x("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
               " click 1");
  };
  // The page scrolled down to its foot; the buttons are found once it has come to rest there.
  desktop_.x("xdotool mousemove 600 400 click --repeat 3 --delay 100 5");
  std::vector<std::pair<int, int>> buttons;
  ASSERT_TRUE(desktop_.screen_settles("09-recent",
                                      [&](const Shot& s) { return (buttons = row_buttons(s)).size() == 2; }));
  click(buttons[0]);  // Rename: the field takes the keys
  ASSERT_TRUE(
      desktop_.screen_settles("10-renaming", [&](const Shot& s) { return row_buttons(s) != buttons; }));
  desktop_.x("xdotool key ctrl+a type --delay 20 'Lab PC'");
  desktop_.x("xdotool key Return");
  EXPECT_TRUE(eventually([&] { return recent().size() == 1 && recent()[0]["name"] == "Lab PC"; }, 10s))
      << read_file(settings);
  EXPECT_EQ(recent()[0]["renamed"], true);
  ASSERT_TRUE(
      desktop_.screen_settles("11-renamed", [&](const Shot& s) { return row_buttons(s) == buttons; }));
  click(buttons[1]);  // Remove: the section goes with its last row
  EXPECT_TRUE(eventually([&] { return recent().empty(); }, 10s)) << read_file(settings);
  EXPECT_TRUE(desktop_.screen_shows("12-removed", [&](const Shot& s) { return row_buttons(s).empty(); }));

  ASSERT_TRUE(desktop_.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << read_file(window_options.stderr_path);
}

// A recent computer picked with a click and its password typed at once, as fast as the keys come:
// no key is lost while the password field takes the keyboard focus, so Enter connects.
TEST_F(WindowEndToEnd, APickedRecentComputerTakesThePasswordTypedAtOnce) {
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
  ASSERT_TRUE(std::regex_match(*ready, m, std::regex("READY id=([0-9]{9}) password=.*")));

  const fs::path home = dir_.path() + "/home";
  const fs::path settings = home / ".config" / "tovanel" / "settings.json";
  fs::create_directories(settings.parent_path());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const nlohmann::json pc = {
      {"id", std::string(m[1])}, {"name", "Test host"}, {"os", "linux"}, {"last", now}, {"renamed", false}};
  const nlohmann::json file = {
      {"server", server_->url()}, {"name", "Window"}, {"recent", nlohmann::json::array({pc})}};
  std::ofstream(settings) << file.dump();

  auto window_options = quiet();
  window_options.quiet_stderr = false;
  window_options.stderr_path = dir_.path() + "/window.log";
  window_options.env["DISPLAY"] = desktop_.display();
  window_options.env["HOME"] = home.string();
  window_options.env["XDG_CONFIG_HOME"] = (home / ".config").string();
  window_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/window-host.json";
  // Tall enough to show the recent computers below the Connect form without scrolling.
  window_options.env["TOVANEL_WINDOW_SIZE"] = "980,790";
  auto window =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", server_->url()}, window_options);

  // The middle of the row's ID below the Connect form: the leftmost cluster of its blue (the
  // row's buttons, far to the right, have the same blue).
  std::optional<std::pair<int, int>> row_id;
  ASSERT_TRUE(desktop_.screen_settles("01-home", [&](const Shot& s) {
    const auto form = connect_button(s, WINDOW_WIDTH, 790);
    if (!form || !online(s)) return false;
    const auto blue_rows = [&](int x) {
      std::pair<int, int> rows{790, -1};
      for (int y = form->second + 60; y < std::min(s.height(), 790); ++y)
        if (Shot::near(s.at(x, y), Rgb{96, 165, 250}, 8)) rows = {std::min(rows.first, y), y};
      return rows;
    };
    int left = -1, right = -1, top = 790, bottom = -1;
    for (int x = 240; x < WINDOW_WIDTH && (right < 0 || x <= right + 20); ++x) {
      const auto [first, last] = blue_rows(x);
      if (last < 0) continue;
      if (left < 0) left = x;
      right = x;
      top = std::min(top, first);
      bottom = std::max(bottom, last);
    }
    if (left < 0) return false;
    row_id = std::make_pair((left + right) / 2, (top + bottom) / 2);
    return true;
  })) << read_file(window_options.stderr_path);

  desktop_.x("xdotool mousemove " + std::to_string(row_id->first) + " " + std::to_string(row_id->second) +
             " click 1 type --delay 1 " + HOST_PASSWORD);
  desktop_.shot("02-typed");
  desktop_.x("xdotool key Return");
  EXPECT_TRUE(host.wait_for_line("controlled=true", 30s)) << read_file(window_options.stderr_path);
  EXPECT_TRUE(desktop_.screen_shows("03-connected", [](const Shot& s) {
    return shows_bars(s, WINDOW_WIDTH, 400);
  })) << read_file(window_options.stderr_path);

  ASSERT_TRUE(desktop_.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << read_file(window_options.stderr_path);
}

// The Settings page at the window's smallest size, where its messages lie below the visible part
// of the page: the sign-in entry's failure (the folder for it is a plain file) and the refusal of
// an address each come into view, and Apply stays where it is while the refusal comes and goes, so
// that the next click there applies the corrected address.
TEST_F(WindowEndToEnd, SettingsMessagesComeIntoViewAndApplyStaysWhereItIs) {
  constexpr int WIDTH = 820, HEIGHT = 560;
  // The page's visible part: right of the sidebar, between the header and the status line.
  constexpr int PAGE_X0 = 250, PAGE_X1 = 790, PAGE_Y0 = 130, PAGE_Y1 = 477;
  constexpr Rgb FIELD{9, 17, 33}, RED{248, 113, 113};
  // The runs of `colour` along the row `y` of the page, at least `least` pixels long: start, length.
  const auto runs = [](const Shot& s, int y, Rgb colour, int tolerance, int least) {
    std::vector<std::pair<int, int>> found;
    int run = 0;
    for (int x = PAGE_X0; x <= PAGE_X1 + 1; ++x) {
      if (x <= PAGE_X1 && Shot::near(s.at(x, y), colour, tolerance)) {
        ++run;
        continue;
      }
      if (run >= least) found.emplace_back(x - run, run);
      run = 0;
    }
    return found;
  };
  // Red text on the page from `top` down; a message there is in view when none of it is cut by
  // the page's lower edge.
  const auto red_from = [&](const Shot& s, int top) {
    return s.count(RED, 24, PAGE_X0, top, PAGE_X1, PAGE_Y1);
  };
  const auto message_in_view = [&](const Shot& s, int top) {
    return red_from(s, top) > 100 && s.count(RED, 60, PAGE_X0, PAGE_Y1 - 3, PAGE_X1, PAGE_Y1) == 0;
  };
  const auto click = [&](std::pair<int, int> at) {
    desktop_.x("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
               " click 1");
  };

  const fs::path config = dir_.path() + "/config";
  fs::create_directories(config);
  std::ofstream(config / "autostart") << "not a folder\n";
  auto window_options = quiet();
  window_options.quiet_stderr = false;
  window_options.stderr_path = dir_.path() + "/window.log";
  window_options.env["DISPLAY"] = desktop_.display();
  window_options.env["HOME"] = dir_.path() + "/home";
  window_options.env["XDG_CONFIG_HOME"] = config.string();
  window_options.env["TOVANEL_HOST_FILE"] = dir_.path() + "/window-host.json";
  window_options.env["TOVANEL_WINDOW_SIZE"] = std::to_string(WIDTH) + "," + std::to_string(HEIGHT);
  auto window =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", server_->url()}, window_options);
  const auto log = [&] { return read_file(window_options.stderr_path); };

  // Online, the sidebar's Home entry (filled with the accent colour) gives the Settings entry's
  // place: the next entry, 50 high, 10 below.
  int home_top = -1;
  ASSERT_TRUE(desktop_.screen_settles("01-home", [&](const Shot& s) {
    home_top = -1;
    for (int y = 100; y < 300 && home_top < 0; ++y)
      if (Shot::near(s.at(130, y), ACCENT, 2)) home_top = y;
    return home_top > 0 && s.count(GREEN_BG, 2, 600, 40, WIDTH - 1, 109) > 0;
  })) << log();
  click({130, home_top + 85});

  // The lasting password typed twice into the two fields at the top of the page, then Turn on.
  std::vector<std::pair<int, int>> fields;
  int field_y = 0;
  ASSERT_TRUE(desktop_.screen_settles("02-settings", [&](const Shot& s) {
    for (int y = PAGE_Y0; y < PAGE_Y1; ++y) {
      fields = runs(s, y, FIELD, 1, 150);
      field_y = y + 16;
      if (fields.size() == 2) return true;
    }
    return false;
  })) << log();
  for (const auto& [x, width] : fields) {
    click({x + width / 2, field_y});
    desktop_.x("xdotool type --delay 20 secret-12");
  }
  // Turn on, enabled once both are typed: the first row of its fill below the fields' tops (the row
  // of the form wraps at this width), narrower than the focused field's outline.
  std::optional<std::pair<int, int>> turn_on;
  ASSERT_TRUE(desktop_.screen_settles("03-typed", [&](const Shot& s) {
    turn_on.reset();
    for (int y = field_y - 16; y < PAGE_Y1 && !turn_on; ++y)
      for (const auto& [x, width] : runs(s, y, ACCENT, 2, 60))
        if (width <= 120) turn_on = std::make_pair(x + width / 2, y + 18);
    return turn_on.has_value();
  })) << log();
  click(*turn_on);
  EXPECT_TRUE(desktop_.screen_settles("04-sign-in-failed", [&](const Shot& s) {
    return message_in_view(s, PAGE_Y0);
  })) << log();

  // At the page's foot: the server field gets an address with a port that is not one.
  desktop_.x("xdotool mousemove 500 300 click --repeat 12 --delay 50 5");
  std::pair<int, int> server_field;
  ASSERT_TRUE(desktop_.screen_settles("05-foot", [&](const Shot& s) {
    for (int y = PAGE_Y1; y > PAGE_Y0; --y)
      if (const auto found = runs(s, y, FIELD, 1, 300); found.size() == 1) {
        server_field = {found[0].first + found[0].second / 2, y - 16};
        return true;
      }
    return false;
  })) << log();
  click(server_field);
  desktop_.x("xdotool key ctrl+a type --delay 20 'ws://127.0.0.1:9x'");
  // Apply, enabled: the lowest outline of the accent colour about a button wide.
  const auto apply_of = [&](const Shot& s) -> std::optional<std::pair<int, int>> {
    for (int y = PAGE_Y1; y > PAGE_Y0; --y)
      for (const auto& [x, width] : runs(s, y, ACCENT, 30, 40))
        if (width <= 100) return std::make_pair(x + width / 2, y - 18);
    return std::nullopt;
  };
  std::optional<std::pair<int, int>> apply;
  ASSERT_TRUE(desktop_.screen_settles("06-address-typed", [&](const Shot& s) {
    return (apply = apply_of(s)).has_value();
  })) << log();
  click(*apply);
  // The refusal under Apply (the sign-in entry's failure may still show above).
  EXPECT_TRUE(desktop_.screen_settles("07-refused", [&](const Shot& s) {
    return message_in_view(s, apply->second + 20) && apply_of(s) == apply;
  })) << log();

  // The port corrected: the refusal goes, Apply stays, and the next click there applies it.
  click(server_field);
  desktop_.x("xdotool key End BackSpace");
  EXPECT_TRUE(desktop_.screen_settles("08-corrected", [&](const Shot& s) {
    return red_from(s, apply->second + 20) == 0 && apply_of(s) == apply;
  })) << log();
  click(*apply);
  const fs::path settings = config / "tovanel/settings.json";
  EXPECT_TRUE(eventually(
      [&] {
        const auto saved = nlohmann::json::parse(read_file(settings), nullptr, false);
        return saved.is_object() && saved.contains("server") && saved["server"] == "ws://127.0.0.1:9";
      },
      10s))
      << read_file(settings);

  ASSERT_TRUE(desktop_.close_window("Tovanel Remote Desktop"));
  EXPECT_EQ(window.wait_exit(60s), 0) << log();
}

TEST(WindowWithoutDisplay, EndsWithAClearErrorAndStatusOne) {
  TempDir dir;
  ChildProcess::Options options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "TOVANEL_SERVER"};
  options.env = {{"HOME", dir.path()},
                 {"XDG_CONFIG_HOME", dir.path() + "/config"},
                 {"NO_COLOR", "1"},
                 {"TOVANEL_HOST_FILE", dir.path() + "/host.json"}};
  options.stderr_path = dir.path() + "/stderr";
  auto window =
      ChildProcess::start({built_program("src/shell/tovanel"), "--server", "ws://127.0.0.1:9"}, options);
  EXPECT_EQ(window.wait_exit(60s), 1);
  const std::string err = read_file(options.stderr_path);
  EXPECT_NE(err.find("Error: could not open the app window: "), std::string::npos) << err;
}
