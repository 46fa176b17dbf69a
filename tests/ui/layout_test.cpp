// The window at its smallest size, 820 × 560, with the longest texts it can be given: on every
// page, in every form of the unattended-access card and in the session view (windowed and in full
// screen), each control lies inside the window and inside the area it was laid out in, and none
// covers another. Also the rows' own rule, the page that opens at its top, and the monitor that
// full screen goes to.
#include "fake_system.hpp"
#include "harness.hpp"
#include "session/viewer/shared.hpp"
#include "support/process.hpp"
#include "ui/session_bar.hpp"
#include "ui/settings_page.hpp"
#include "ui/style.hpp"
#include "ui/viewing.hpp"
#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;
namespace fs = std::filesystem;

namespace {

constexpr float WIDTH = 820, HEIGHT = 560;
// The widest name there can be: 40 characters, all of the widest letter.
const std::string LONG_NAME(40, 'W');

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

class SmallestWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(protocol::host_file_env, (root / "host.json").c_str(), 1);
    app = make_test_app(toolkit, sessions, std::nullopt,
                        WindowStart{std::nullopt, std::nullopt, std::nullopt, &system, &identity});
    ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT);
    sessions.host->status.set_ready("123456789");
  }

  // Two frames (the second with the sizes the first found), then the check at the window's size.
  void expect_fits(const std::string& what, std::vector<UiEvent> events = {}) {
    toolkit.frame(*app, std::move(events));
    toolkit.frame(*app);
    EXPECT_FALSE(toolkit.ui.controls.empty()) << what;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const auto faults = layout_faults(toolkit.placed_controls(), size.x, size.y);
    EXPECT_TRUE(faults.empty()) << what << ":\n" << joined(faults);
  }

  // The page from its top to its foot, a few lines at a time.
  void expect_page_fits(const std::string& what) {
    expect_fits(what + ", at the top", {move_to(500, 400)});
    for (int step = 1; step <= 12; ++step)
      expect_fits(what + ", scrolled " + std::to_string(step) + " times", {ui_event::Wheel{0, -2}});
  }

  void connect_to_a_long_named_host(int displays) {
    app->form_id = "555666777";
    app->form_password = "pw";
    check_connect_input(*app);
    FakeViewer& viewer = *sessions.viewers.back();
    {
      auto lock = viewer.shared->lock();
      viewer.shared->hello_seen = true;
      viewer.shared->peer = LONG_NAME;
      for (int i = 0; i < displays; ++i)
        viewer.shared->displays.push_back({static_cast<std::uint32_t>(i), "", 1920, 1080, i == 0});
      viewer.shared->notice = "Someone connected, but this computer does not allow control yet.";
      viewer.shared->sound_playing = true;
    }
    viewer.set_state(session::SessionState::Connected{});
    session::publish_frame(*viewer.shared, {},
                           session::RemoteFrame{std::vector<std::uint8_t>(64 * 36 * 4, 200), 64, 36});
    session::ViewerContext context;
    context.shared = viewer.shared;
    for (int i = 0; i < 12; ++i) session::add_chat_line(context, "a line from the other side", false);
  }

  static std::vector<media::TransferEntry> transfers() {
    const std::string file = std::string(60, 'w') + ".pdf";
    return {
        {file, "/tmp/" + file, media::TransferState::done(), 1, 5'000'000'000, 5'000'000'000, true},
        {file, "/tmp/" + file, media::TransferState::active(), 2, 1'048'576, 262'144, true},
        {file, "/tmp/" + file,
         media::TransferState::failed("could not create the folder for received files: permission denied"), 3,
         9, 2, true},
    };
  }

  // The `nth` control drawn with `label` in the last frame.
  const DrawnControl* control(std::string_view label, std::size_t nth = 0) const {
    for (const DrawnControl& c : toolkit.ui.controls)
      if (c.label == label && nth-- == 0) return &c;
    return nullptr;
  }

  // Whether the control with `label` was drawn, whole, in the visible part of its area.
  bool wholly_in_view(std::string_view label) const {
    const DrawnControl* c = control(label);
    return c != nullptr && c->rect.Min.y >= c->area.Min.y - 0.5f && c->rect.Max.y <= c->area.Max.y + 0.5f &&
           c->rect.Max.y <= ImGui::GetIO().DisplaySize.y;
  }

  testsupport::TempDir dir;
  fs::path root = dir.path();
  FakeSystem system{root / "system"};
  protocol::HostIdentity identity{root / "host.json"};
  Toolkit toolkit;
  FakeSessions sessions;
  std::unique_ptr<App> app;
};

}  // namespace

TEST(Rows, WrapAnItemThatDoesNotFitAndKeepTheEndGroupTogether) {
  const ImVec2 spacing(10, 10);
  const auto item = [](float w, float h = 20) { return RowItem{ImVec2(w, h)}; };
  const auto end = [](float w, float h = 20) { return RowItem{ImVec2(w, h), true}; };
  const auto sep = RowItem{ImVec2(1, 20), false, true};
  const auto at = [](const RowPlan& plan, std::size_t i) {
    const ImVec2 min = plan.places[i].value().Min;
    return std::make_pair(min.x, min.y);
  };
  using At = std::pair<float, float>;

  // Everything on one line: the start from the left, the end group from the right end.
  RowPlan plan = plan_row(std::vector<RowItem>{item(100), sep, item(50), end(60), end(40)}, 400, spacing, 36);
  EXPECT_EQ(plan.height, 36);
  EXPECT_EQ(at(plan, 0), At(0, 8));
  EXPECT_EQ(at(plan, 1), At(110, 8));
  EXPECT_EQ(at(plan, 2), At(121, 8));
  EXPECT_EQ(at(plan, 3), At(340, 8));  // the first of the end group at the far right
  EXPECT_EQ(at(plan, 4), At(290, 8));

  // Too narrow: the third item starts the next line and its separator is left out; the end
  // group gets a line of its own, kept together.
  plan = plan_row(std::vector<RowItem>{item(100), sep, item(150), end(60), end(40)}, 200, spacing);
  EXPECT_FALSE(plan.places[1]);
  EXPECT_EQ(at(plan, 2), At(0, 30));
  EXPECT_EQ(at(plan, 3), At(140, 60));
  EXPECT_EQ(at(plan, 4), At(90, 60));
  EXPECT_EQ(plan.height, 80);

  // An end group wider than the row wraps too, each line at the right; an item wider than the
  // row is narrowed to it; a line is as high as its tallest item, the others centred on it.
  plan = plan_row(std::vector<RowItem>{item(500, 40), end(120), end(120, 36)}, 200, spacing);
  EXPECT_EQ(plan.places[0]->GetWidth(), 200);
  EXPECT_EQ(at(plan, 1), At(80, 50));
  EXPECT_EQ(at(plan, 2), At(80, 80));
  EXPECT_EQ(plan.height, 116);
  plan = plan_row(std::vector<RowItem>{item(50, 20), item(50, 36)}, 200, spacing);
  EXPECT_EQ(at(plan, 0), At(0, 8));
}

TEST_F(SmallestWindow, EveryPageFitsWithLongNames) {
  app->recent = {RecentPc{"111111111", LONG_NAME, "windows", 0, true},
                 RecentPc{"222222222", LONG_NAME, "macos", 0, false}};
  app->rename_state = RenameState{"222222222", LONG_NAME, false};
  auto transfers_list = std::make_shared<media::TransferProgress>();
  for (auto entry : transfers()) transfers_list->push(std::move(entry));
  sessions.host->show_transfers(transfers_list);
  sessions.host->status.begin_session(1);
  sessions.host->status.set_peer_name(1, LONG_NAME);
  sessions.host->status.push_chat(1, "hello");
  expect_page_fits("Home, controlled, with recent computers");

  app->page = Page::Help;
  expect_page_fits("Help");
}

TEST_F(SmallestWindow, EveryFormOfTheUnattendedCardFits) {
  app->page = Page::Settings;
  app->setup_message = SetupMessage{"The two passwords are different.", false};
  expect_page_fits("Settings, first-time form");

  identity.save_kept_id("123456789");
  ASSERT_TRUE(identity.set_lasting_password("secret-12"));
  system.screen = system.input = false;
  system.auto_login = false;
  app->changing_password = true;
  expect_page_fits("Settings, change form, nothing allowed yet");
  EXPECT_EQ(toolkit.count_of("Cancel"), 1u);

  app->changing_password = false;
  expect_page_fits("Settings, set, with the controls under it");

  identity.save_kept_id("987654321");
  app->server_edit = "localhost:28766";
  apply_server(*app);
  expect_page_fits("Settings, the ID changed, an address refused");
}

TEST_F(SmallestWindow, TheSessionViewFitsWithEveryButtonItCanHave) {
  connect_to_a_long_named_host(4);
  expect_fits("the session row, windowed");
  for (const char* label : {"Screen 4", "Chat (12)", "Sound on", "Full screen", "Disconnect", "Connected"})
    EXPECT_EQ(toolkit.count_of(label), 1u) << label;

  // The chat of the side panel: the long name is cut short to fit its line, and each line from
  // that side reads on one line under it.
  app->viewer_session->panel_open = true;
  expect_fits("the side panel's chat with a long name");
  const DrawnControl *speaker = nullptr, *line = nullptr;  // the last ones, in view at the foot
  for (const DrawnControl& c : toolkit.ui.controls) {
    if (c.label.starts_with("WWW")) speaker = &c;
    if (c.label == "a line from the other side") line = &c;
  }
  ASSERT_NE(speaker, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(speaker->label.ends_with("\u2026:")) << speaker->label;
  EXPECT_LT(line->rect.GetHeight(), 2 * SIZE_BODY);
  EXPECT_GE(line->rect.Min.y, speaker->rect.Max.y);

  sessions.viewers.back()->set_state(session::SessionState::Authenticating{});
  expect_fits("the session row while the password is checked");
}

TEST_F(SmallestWindow, InFullScreenTheBarLiesOverThePictureNotOverTheSidePanel) {
  connect_to_a_long_named_host(4);
  for (auto entry : transfers()) app->viewer_session->screen.handle.transfers_list->push(std::move(entry));
  toolkit.hooks.is_fullscreen = true;
  app->bar_open = true;
  expect_fits("the floating bar and the side panel");
  EXPECT_EQ(toolkit.count_of("Exit full screen"), 1u);

  // The side panel's contents begin under the open bar: its first control in view (the first
  // file's Show) lies below the bar by at least the "Files" heading.
  const float side_left = WIDTH - 300;
  float bar_bottom = 0, first_in_panel = HEIGHT;
  for (const DrawnControl& c : toolkit.ui.controls) {
    if (c.label == "Disconnect") bar_bottom = c.rect.Max.y;
    if (c.rect.Min.x >= side_left && c.area.Min.x >= side_left)
      first_in_panel = std::min(first_in_panel, std::max(c.rect.Min.y, c.area.Min.y));
  }
  EXPECT_GT(first_in_panel, bar_bottom + 17);
}

// However many transfers a session has, their list takes a bounded part of the side panel and
// scrolls there: the chat's field and Send stay in view, and the last row can be scrolled to.
TEST_F(SmallestWindow, ManyTransfersScrollInTheirListAndTheChatFieldStaysInView) {
  connect_to_a_long_named_host(1);
  for (std::uint32_t i = 0; i < 15; ++i)
    app->viewer_session->screen.handle.transfers_list->push({"file-" + std::to_string(i) + ".txt", "/tmp/f",
                                                             media::TransferState::done(), i + 1, 1536, 1536,
                                                             true});
  expect_fits("fifteen transfers and the chat");
  EXPECT_TRUE(wholly_in_view("##chat-input"));
  EXPECT_TRUE(wholly_in_view("Send"));
  ASSERT_EQ(toolkit.count_of("Show"), 15u);
  const float below = control("Show", 14)->rect.Max.y;
  EXPECT_GT(below, control("Show", 14)->area.Max.y);  // under the list's visible part

  const ImVec2 over_list = toolkit.rect_of("Show", 0)->GetCenter();
  for (int i = 0; i < 10; ++i)
    toolkit.frame(*app, {move_to(over_list.x, over_list.y), ui_event::Wheel{0, -3}});
  toolkit.frame(*app);
  const DrawnControl* last = control("Show", 14);
  EXPECT_LT(last->rect.Max.y, below);
  EXPECT_LE(last->rect.Max.y, last->area.Max.y + 0.5f);
  EXPECT_TRUE(wholly_in_view("##chat-input"));
}

// The host's side the same way: after fifteen files sent to the person helping, at the window's
// first size and at its smallest, the list scrolls within a share of the page, and the chat's
// lines and its field are in view at the top of the page, where the person here reads and answers.
TEST_F(SmallestWindow, TheHostsTransfersScrollInTheirListAndItsChatStaysInView) {
  auto sent = std::make_shared<media::TransferProgress>();
  for (std::uint32_t i = 0; i < 15; ++i)
    sent->push({"file-" + std::to_string(i) + ".txt", "/tmp/file-" + std::to_string(i) + ".txt",
                media::TransferState::done(), i + 1, 1536, 1536, false});
  sessions.host->show_transfers(sent);
  sessions.host->status.begin_session(1);
  sessions.host->status.set_peer_name(1, "Ann");
  for (int i = 0; i < 4; ++i) sessions.host->status.push_chat(1, "a line from Ann, " + std::to_string(i));
  for (const ImVec2 size : {ImVec2(980, 680), ImVec2(WIDTH, HEIGHT)}) {
    const std::string what = "the host's panel at " + std::to_string(static_cast<int>(size.x)) + " \u00d7 " +
                             std::to_string(static_cast<int>(size.y));
    ImGui::GetIO().DisplaySize = size;
    expect_fits(what, {move_to(size.x / 2, size.y / 2)});
    EXPECT_TRUE(wholly_in_view("##chat-input")) << what;
    EXPECT_TRUE(wholly_in_view("Send")) << what;
    EXPECT_TRUE(wholly_in_view("a line from Ann, 3")) << what;
    EXPECT_TRUE(wholly_in_view("Send file\u2026")) << what;
  }
}

// At the smallest size the Connect form's message lies below the visible part of the page: each
// new one is brought into view, however it came, also when it says again what it said before.
TEST_F(SmallestWindow, EveryNewMessageOfTheConnectFormIsBroughtIntoView) {
  const auto to_the_top = [&] { toolkit.frame(*app, {move_to(600, 300), ui_event::Wheel{0, 30}}); };
  const auto enter_in_the_id_field = [&] {
    to_the_top();
    toolkit.frame(*app);
    const auto field = toolkit.centre_of("##remote-id");
    ASSERT_TRUE(field && wholly_in_view("##remote-id"));
    toolkit.frame(*app, {move_to(field->x, field->y), press(BUTTON_PRIMARY, field->x, field->y)});
    toolkit.frame(*app, {release(BUTTON_PRIMARY, field->x, field->y)});
    toolkit.frame(*app, {key(GLFW_KEY_ENTER, true)});
    toolkit.frame(*app, {key(GLFW_KEY_ENTER, false)});
  };
  const auto session_ends = [&](std::optional<Clock::time_point> reconnect_deadline) {
    to_the_top();
    start_viewer(*app, "555666777", "pw", reconnect_deadline);
    toolkit.frame(*app);
    sessions.viewers.back()->set_state(session::SessionState::Ended{"Cannot reach the server"});
  };
  const struct {
    const char* what;
    std::function<void()> cause;
    std::string_view message;
  } cases[] = {
      {"a wrong ID",
       [&] {
         app->form_id = "12 34";
         enter_in_the_id_field();
       },
       ENTER_ID_MESSAGE},
      {"no password",
       [&] {
         app->form_id = "555 666 777";
         enter_in_the_id_field();
       },
       ENTER_PASSWORD_MESSAGE},
      {"no password, again", enter_in_the_id_field, ENTER_PASSWORD_MESSAGE},
      {"a session that ended", [&] { session_ends(std::nullopt); }, "Cannot reach the server"},
      {"a reconnect that failed", [&] { session_ends(Clock::now()); }, RECONNECT_FAILED_MESSAGE},
  };
  for (const auto& c : cases) {
    c.cause();
    for (int i = 0; i < 3; ++i) toolkit.frame(*app);
    EXPECT_EQ(app->message, std::string(c.message)) << c.what;
    EXPECT_TRUE(wholly_in_view(c.message)) << c.what;
  }
}

// The Settings page's messages too: the sign-in entry's failure, which comes as the card takes its
// other, taller form, and the refusal of an address under Apply at the page's foot. Apply stays
// where it is while the refusal comes and goes, so the next click there applies the address.
TEST_F(SmallestWindow, TheSettingsMessagesComeIntoViewAndApplyStaysWhereItIs) {
  const auto click_at = [&](ImVec2 at) {
    toolkit.frame(*app, {move_to(at.x, at.y), press(BUTTON_PRIMARY, at.x, at.y)});
    toolkit.frame(*app, {release(BUTTON_PRIMARY, at.x, at.y)});
    for (int i = 0; i < 3; ++i) toolkit.frame(*app);
  };
  app->page = Page::Settings;
  identity.save_kept_id("123456789");  // this computer's ID, online
  system.block_sign_in();
  app->new_password = app->password_again = "secret-12";
  toolkit.frame(*app, {move_to(500, 400)});
  toolkit.frame(*app);
  ASSERT_TRUE(wholly_in_view("Turn on"));
  click_at(toolkit.rect_of("Turn on")->GetCenter());
  ASSERT_TRUE(app->setup_message);
  EXPECT_EQ(app->setup_message->text, "Password saved, but opening at sign-in failed: could not write " +
                                          (root / "system/config/autostart/tovanel.desktop").string() + ": " +
                                          (root / "system/config").string() + " is not a folder");
  EXPECT_TRUE(wholly_in_view(app->setup_message->text));

  for (int i = 0; i < 12; ++i) toolkit.frame(*app, {move_to(500, 400), ui_event::Wheel{0, -3}});
  app->server_edit = "ws://127.0.0.1:9x";
  toolkit.frame(*app);
  const std::optional<ImRect> apply = toolkit.rect_of("Apply");
  ASSERT_TRUE(apply && wholly_in_view("Apply"));
  const auto apply_stayed = [&] {
    const auto now = toolkit.rect_of("Apply");
    return now && now->Min.x == apply->Min.x && now->Min.y == apply->Min.y;
  };
  click_at(apply->GetCenter());
  ASSERT_TRUE(app->server_error);
  EXPECT_TRUE(wholly_in_view(*app->server_error));
  EXPECT_TRUE(apply_stayed());

  const ImVec2 field = toolkit.rect_of("##server")->GetCenter();
  click_at(field);
  for (const int code : {GLFW_KEY_END, GLFW_KEY_BACKSPACE}) {
    toolkit.frame(*app, {key(code, true)});
    toolkit.frame(*app, {key(code, false)});
  }
  toolkit.frame(*app);
  EXPECT_EQ(app->server_edit, "ws://127.0.0.1:9");
  EXPECT_FALSE(app->server_error);
  EXPECT_TRUE(apply_stayed());
  click_at(apply->GetCenter());
  EXPECT_EQ(app->server, "ws://127.0.0.1:9");
  EXPECT_EQ(sessions.host_configs.size(), 2u);
}

TEST_F(SmallestWindow, APageOpensAtItsTop) {
  app->page = Page::Settings;
  toolkit.frame(*app, {move_to(500, 400)});
  const auto field_top = [&] {
    const auto at = toolkit.centre_of("##new-password");
    return at ? at->y : -1.0f;
  };
  const float top = field_top();
  ASSERT_GT(top, 0);
  for (int i = 0; i < 5; ++i) toolkit.frame(*app, {ui_event::Wheel{0, -3}});
  toolkit.frame(*app);
  ASSERT_NE(field_top(), top);  // scrolled

  app->page = Page::Help;
  toolkit.frame(*app);
  app->page = Page::Settings;
  toolkit.frame(*app);
  EXPECT_EQ(field_top(), top);
}

TEST(FullScreen, GoesToTheMonitorThatHoldsMostOfTheWindow) {
  // The primary monitor first, a second one to its right, a third above the first.
  const std::vector<DesktopRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {0, -900, 1600, 900}};
  const struct {
    DesktopRect window;
    std::size_t monitor;
  } cases[] = {
      {{100, 100, 980, 680}, 0},  {{2000, 100, 980, 680}, 1},
      {{1500, 100, 980, 680}, 1},                               // more of it on the second
      {{1300, 100, 980, 680}, 0},                               // more of it on the first
      {{100, -700, 980, 680}, 2}, {{5000, 5000, 980, 680}, 0},  // on none: the primary
  };
  for (const auto& c : cases)
    EXPECT_EQ(monitor_holding(monitors, c.window), c.monitor) << c.window.x << "," << c.window.y;
  EXPECT_FALSE(monitor_holding({}, {0, 0, 980, 680}));
}
