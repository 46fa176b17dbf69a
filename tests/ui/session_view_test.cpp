// The session view's frames without a display: the session bar's buttons, the side panel with
// the chat and its unread count, full screen with the pull tab and the floating bar, and the
// window's self-test.
#include "harness.hpp"
#include "session/viewer/shared.hpp"
#include "ui/self_test.hpp"
#include "ui/session_bar.hpp"
#include "ui/session_header.hpp"
#include "ui/style.hpp"
#include "ui/viewing.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;
using protocol::InputEvent;
using State = session::SessionState;

TEST(SessionRow, Texts) {
  EXPECT_EQ(session_title(std::nullopt, "123456789"), "Remote computer 123 456 789");
  EXPECT_EQ(session_title(std::string("Studio"), "123456789"), "Studio's computer \u00B7 123 456 789");
  EXPECT_EQ(chat_label(0, 0), "Chat");
  EXPECT_EQ(chat_label(2, 0), "Chat (2)");
  EXPECT_EQ(chat_label(2, 2), "Chat");
  EXPECT_EQ(chat_label(601, 600), "Chat (1)");
  EXPECT_EQ(display_hover({0, "", 1440, 900, true}), "Screen (main screen) \u00B7 1440 \u00D7 900");
  EXPECT_EQ(display_hover({1, "DELL U2415", 1920, 1200, false}), "DELL U2415 \u00B7 1920 \u00D7 1200");
}

TEST(PullTab, StaysInsideTheScreenAndTheBarFitsUnderIt) {
  EXPECT_EQ(limit_tab_offset(1000, 1200), 532);  // the tab's edge 8 points from the screen's
  EXPECT_EQ(limit_tab_offset(-1000, 1200), -532);
  EXPECT_EQ(limit_tab_offset(50, 100), 0);
  const ImRect wide(ImVec2(0, 0), ImVec2(1200, 800));
  const ImRect tab = pull_tab_rect(wide, 532);
  EXPECT_EQ(tab.Max.x, 1192);
  EXPECT_EQ(tab.GetHeight(), 14);
  const ImRect bar = floating_bar_rect(wide, tab);
  EXPECT_EQ(bar.GetWidth(), 1100);
  EXPECT_EQ(bar.Max.x, 1192);  // pushed back inside
  EXPECT_EQ(bar.Min.y, 14);
  const ImRect narrow(ImVec2(0, 0), ImVec2(800, 600));
  EXPECT_EQ(floating_bar_rect(narrow, pull_tab_rect(narrow, 0)).GetWidth(), 760);
}

namespace {

constexpr float WIDTH = 980;
// The session row of a windowed 980-point window: under the 28-point strip, 8 points inside the
// bar's panel; its right end 14 points inside the window.
constexpr float ROW_TOP = 36, ROW_MIDDLE = 54, ROW_RIGHT = WIDTH - 14;

class SessionView : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_test_app(toolkit, sessions, std::nullopt, start);
    if (!app->viewer_session) {
      app->form_id = "123456789";
      app->form_password = "pw";
      check_connect_input(*app);
    }
    with_shared([](session::ViewerShared& s) {
      s.hello_seen = true;
      s.peer = "Studio";
    });
    viewer().set_state(State::Connected{});
    session::publish_frame(*viewer().shared, {},
                           session::RemoteFrame{std::vector<std::uint8_t>(64 * 36 * 4, 200), 64, 36});
  }

  FakeViewer& viewer() { return *sessions.viewers.back(); }

  template <class F>
  void with_shared(F&& f) {
    auto lock = viewer().shared->lock();
    f(*viewer().shared);
  }

  void frame(std::vector<UiEvent> events = {}) { toolkit.frame(*app, std::move(events)); }

  void click(float x, float y) {
    frame({move_to(x, y), press(BUTTON_PRIMARY, x, y)});
    frame({release(BUTTON_PRIMARY, x, y)});
  }

  // The middles of the session bar's buttons, from the right: Disconnect, the sound button when
  // there is one, full screen, Send file…
  std::vector<float> button_middles(bool sound) {
    std::vector<std::string_view> labels = {"Disconnect"};
    if (sound) labels.push_back(viewer().shared->mute->load() ? "Sound off" : "Sound on");
    labels.push_back(toolkit.hooks.is_fullscreen ? "Exit full screen" : "Full screen");
    labels.push_back("Send file\u2026");
    std::vector<float> middles;
    float right = ROW_RIGHT;
    for (auto label : labels) {
      const float width = secondary_button_width(label);
      middles.push_back(right - width / 2);
      right -= width + 10;
    }
    chat_middle =
        right - selectable_button_width(chat_label(chat_received(), app->viewer_session->chat_seen)) / 2;
    return middles;
  }

  std::uint64_t chat_received() {
    auto lock = viewer().shared->lock();
    return viewer().shared->chat_received;
  }

  void receive_chat(std::string text) {
    session::ViewerContext context;
    context.shared = viewer().shared;
    session::add_chat_line(context, std::move(text), false);
  }

  Toolkit toolkit;
  FakeSessions sessions;
  WindowStart start;
  std::unique_ptr<App> app;
  float chat_middle = 0;
};

}  // namespace

TEST_F(SessionView, TheBarsButtonsActOnTheSession) {
  with_shared([](session::ViewerShared& s) { s.sound_frames = 5; });
  frame();
  auto middles = button_middles(true);

  click(middles[1], ROW_MIDDLE);  // Sound on: a click mutes
  EXPECT_TRUE(viewer().shared->mute->load());
  click(middles[2], ROW_MIDDLE);
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, std::vector<bool>{true});
  toolkit.hooks.is_fullscreen = false;  // the window system said no: the bar stays
  toolkit.hooks.fullscreen_commands.clear();

  toolkit.hooks.files_to_choose = {"/tmp/one", "/tmp/two", "/tmp/three"};
  middles = button_middles(true);
  click(middles[3], ROW_MIDDLE);
  EXPECT_EQ(toolkit.hooks.dialogs, std::vector<std::string>{"Send to the remote computer"});
  for (const char* path : {"/tmp/one", "/tmp/two", "/tmp/three"})
    EXPECT_EQ(viewer().files.try_receive(), std::filesystem::path(path));
  click(middles[3], ROW_MIDDLE);  // cancelled
  EXPECT_FALSE(viewer().files.try_receive());

  click(chat_middle, ROW_MIDDLE);
  EXPECT_TRUE(app->viewer_session->panel_open);
  click(chat_middle, ROW_MIDDLE);
  EXPECT_FALSE(app->viewer_session->panel_open);
  EXPECT_TRUE(toolkit.hooks.fullscreen_commands.empty());
}

TEST_F(SessionView, WithoutSoundThereIsNoSoundButton) {
  frame();
  const auto middles = button_middles(false);
  click(middles[1], ROW_MIDDLE);  // where the sound button would be: full screen
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, std::vector<bool>{true});
  EXPECT_FALSE(viewer().shared->mute->load());
}

TEST_F(SessionView, ScreenButtonsChooseAnotherScreenOnly) {
  with_shared([](session::ViewerShared& s) {
    s.displays = {{0, "", 1440, 900, true}, {1, "Side", 1920, 1080, false}};
    s.current_display = 0;
  });
  frame();
  // Title, separator, pill, separator, then the buttons, 10 points apart.
  const float pill = text_width("Connected", 14.0f, Weight::Semibold) + 46;
  const float first = 14 + text_width(session_title(std::string("Studio"), "123456789"), SIZE_BODY) + 10 +
                      11 + pill + 10 + 11;
  const float second = first + selectable_button_width("Screen 1") + 10;
  click(first + 5, ROW_MIDDLE);
  EXPECT_FALSE(viewer().displays.try_receive());  // the screen shown already
  click(second + 5, ROW_MIDDLE);
  EXPECT_EQ(viewer().displays.try_receive(), 1u);
}

TEST_F(SessionView, TheUnreadCountKeepsRisingWhenTheHistoryIsFull) {
  for (std::size_t i = 0; i < media::chat_history_max + 100; ++i) receive_chat("line");
  frame();
  EXPECT_EQ(app->viewer_session->chat_seen, 0u);
  EXPECT_EQ(chat_label(chat_received(), app->viewer_session->chat_seen), "Chat (600)");
  button_middles(false);
  click(chat_middle, ROW_MIDDLE);  // the panel opens: everything is seen
  EXPECT_EQ(app->viewer_session->chat_seen, 600u);
  button_middles(false);
  click(chat_middle, ROW_MIDDLE);
  receive_chat("one more");
  ASSERT_EQ(viewer().shared->chat.size(), media::chat_history_max);
  frame();
  EXPECT_EQ(chat_label(chat_received(), app->viewer_session->chat_seen), "Chat (1)");
}

TEST_F(SessionView, ChatFromTheSidePanelGoesToTheSessionAndItsEnterStaysHere) {
  app->viewer_session->panel_open = true;
  frame();
  viewer().sent_input();
  // The side panel's message field, at the bottom of the 300-point panel on the right.
  click(720, 654);
  frame({typed("  hi there ")});
  frame({key(GLFW_KEY_ENTER, true)});
  frame({key(GLFW_KEY_ENTER, false)});
  EXPECT_EQ(viewer().chat.try_receive(), "hi there");
  EXPECT_EQ(app->viewer_session->chat_draft, "");
  for (const auto& event : viewer().sent_input()) {
    EXPECT_FALSE(std::holds_alternative<InputEvent::Key>(event)) << "a key reached the other computer";
    EXPECT_FALSE(std::holds_alternative<InputEvent::Text>(event)) << "text reached the other computer";
  }
}

TEST_F(SessionView, ANewTransferOpensTheSidePanelOnce) {
  frame();
  app->viewer_session->screen.handle.transfers_list->push(
      media::TransferEntry{"a.txt", "/tmp/a.txt", media::TransferState::active(), 1, 10, 0, false});
  frame();
  EXPECT_TRUE(app->viewer_session->panel_open);
  app->viewer_session->panel_open = false;
  frame();
  EXPECT_FALSE(app->viewer_session->panel_open);
}

TEST_F(SessionView, InFullScreenThePullTabOpensTheBarAndAPressElsewhereClosesIt) {
  toolkit.hooks.is_fullscreen = true;
  frame();
  // The tab at the top centre of the 980-point screen.
  click(490, 7);
  EXPECT_TRUE(app->bar_open);
  frame();
  viewer().sent_input();
  // A press on the bar stays with the bar; a press on the picture closes it and reaches the other
  // computer.
  frame({move_to(100, 40), press(BUTTON_PRIMARY, 100, 40)});
  frame({release(BUTTON_PRIMARY, 100, 40)});
  EXPECT_TRUE(app->bar_open);
  EXPECT_TRUE(viewer().sent_input().empty());
  frame({move_to(490, 300), press(BUTTON_PRIMARY, 490, 300)});
  frame({release(BUTTON_PRIMARY, 490, 300)});
  EXPECT_FALSE(app->bar_open);
  EXPECT_FALSE(viewer().sent_input().empty());

  // Dragging moves the tab and leaves the bar closed.
  frame({move_to(490, 7), press(BUTTON_PRIMARY, 490, 7)});
  frame({move_to(300, 7)});
  frame({release(BUTTON_PRIMARY, 300, 7)});
  EXPECT_EQ(app->tab_offset, -190);
  EXPECT_FALSE(app->bar_open);
}

namespace {

class SelfTest : public SessionView {
 protected:
  void SetUp() override {
    UiTestOptions test;
    test.screenshot = "shot.png";
    test.connect = {"123 456 789", "pw"};
    test.delay = 0s;
    test.chat = "hello";
    test.screen = 1;
    test.fullscreen = "bar";
    start.ui_test = test;
    SessionView::SetUp();
    with_shared([](session::ViewerShared& s) {
      s.displays = {{0, "", 1440, 900, true}, {1, "Side", 1920, 1080, false}};
      s.lasting = true;
      s.os = "linux";
    });
  }
};

}  // namespace

TEST_F(SelfTest, ConnectsChatsSwitchesTakesItsPictureAndCloses) {
  ASSERT_EQ(sessions.viewers.size(), 1u);
  EXPECT_EQ(viewer().id, "123456789");
  ::testing::internal::CaptureStdout();
  frame();
  frame();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(viewer().chat.try_receive(), "hello");
  EXPECT_FALSE(viewer().chat.try_receive());  // once
  EXPECT_EQ(viewer().displays.try_receive(), 1u);
  EXPECT_FALSE(viewer().displays.try_receive());
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, std::vector<bool>{true});
  EXPECT_TRUE(app->bar_open);
  EXPECT_TRUE(app->viewer_session->panel_open);

  EXPECT_NE(out.find("RECENT 123456789 linux Studio\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WINDOW maximized=Some(false) fullscreen=Some(true) size=Some([980.0 680.0]) "
                     "bottom_corner_radius=0\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(toolkit.hooks.screenshots.size(), 1u);  // asked for once
  EXPECT_EQ(toolkit.hooks.screenshots[0].path, "shot.png");
  EXPECT_FALSE(toolkit.hooks.closed);
  toolkit.hooks.screenshots[0].done->store(true);
  frame();
  EXPECT_TRUE(toolkit.hooks.closed);
  EXPECT_TRUE(toolkit.ui.repaint_due);  // it goes on without input
}
