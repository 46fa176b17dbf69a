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
  const ImRect bar = floating_bar_rect(wide, tab, 36);
  EXPECT_EQ(bar.GetWidth(), 1100);
  EXPECT_EQ(bar.Max.x, 1192);  // pushed back inside
  EXPECT_EQ(bar.Min.y, 14);
  const ImRect narrow(ImVec2(0, 0), ImVec2(800, 600));
  EXPECT_EQ(floating_bar_rect(narrow, pull_tab_rect(narrow, 0), 36).GetWidth(), 760);
  EXPECT_EQ(bar.GetHeight(), 36 + 16);                               // the row and the bar's margins
  EXPECT_EQ(floating_bar_rect(wide, tab, 82).GetHeight(), 82 + 16);  // a row on two lines
}

namespace {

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

  // Clicks the middle of the control with `label` where the next frame draws it.
  void click_on(std::string_view label) {
    frame();
    const auto at = toolkit.centre_of(label);
    if (!at) {
      ADD_FAILURE() << "no \"" << label << "\" was drawn";
      return;
    }
    click(at->x, at->y);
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
};

}  // namespace

TEST_F(SessionView, TheBarsButtonsActOnTheSession) {
  with_shared([](session::ViewerShared& s) { s.sound_playing = true; });
  frame();
  // One row under the title strip, Disconnect at its right end, 14 points inside the window.
  const auto disconnect = toolkit.centre_of("Disconnect");
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->y, 54);
  EXPECT_EQ(disconnect->x, 980 - 14 - secondary_button_width("Disconnect") / 2);
  EXPECT_NEAR(toolkit.centre_of("Chat")->y, 54, 1);

  click_on("Sound on");  // a click mutes
  EXPECT_TRUE(viewer().shared->mute->load());
  click_on("Full screen");
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, std::vector<bool>{true});
  toolkit.hooks.is_fullscreen = false;  // the window system said no: the bar stays
  toolkit.hooks.fullscreen_commands.clear();

  toolkit.hooks.files_to_choose = {"/tmp/one", "/tmp/two", "/tmp/three"};
  click_on("Send file\u2026");
  EXPECT_EQ(toolkit.hooks.dialogs, std::vector<std::string>{"Send to the remote computer"});
  for (const char* path : {"/tmp/one", "/tmp/two", "/tmp/three"})
    EXPECT_EQ(viewer().files.try_receive(), std::filesystem::path(path));
  click_on("Send file\u2026");  // cancelled
  EXPECT_FALSE(viewer().files.try_receive());

  click_on("Chat");
  EXPECT_TRUE(app->viewer_session->panel_open);
  click_on("Chat");
  EXPECT_FALSE(app->viewer_session->panel_open);
  EXPECT_TRUE(toolkit.hooks.fullscreen_commands.empty());
}

TEST_F(SessionView, TheSoundButtonOnlyWhileTheSessionPlaysSound) {
  // Sound arrives, but this computer has no output to play it on.
  with_shared([](session::ViewerShared& s) { s.sound_frames = 50; });
  frame();
  EXPECT_EQ(toolkit.count_of("Sound on") + toolkit.count_of("Sound off"), 0u);
  EXPECT_EQ(toolkit.count_of("Full screen"), 1u);
  with_shared([](session::ViewerShared& s) { s.sound_playing = true; });
  frame();
  EXPECT_EQ(toolkit.count_of("Sound on"), 1u);
}

TEST_F(SessionView, ScreenButtonsChooseAnotherScreenOnly) {
  with_shared([](session::ViewerShared& s) {
    s.displays = {{0, "", 1440, 900, true}, {1, "Side", 1920, 1080, false}};
    s.current_display = 0;
  });
  frame();
  click_on("Screen 1");
  EXPECT_FALSE(viewer().displays.try_receive());  // the screen shown already
  click_on("Screen 2");
  EXPECT_EQ(viewer().displays.try_receive(), 1u);
}

TEST_F(SessionView, TheUnreadCountKeepsRisingWhenTheHistoryIsFull) {
  for (std::size_t i = 0; i < media::chat_history_max + 100; ++i) receive_chat("line");
  frame();
  EXPECT_EQ(app->viewer_session->chat_seen, 0u);
  click_on("Chat (600)");  // the panel opens: everything is seen
  EXPECT_EQ(app->viewer_session->chat_seen, 600u);
  click_on("Chat");
  receive_chat("one more");
  ASSERT_EQ(viewer().shared->chat.size(), media::chat_history_max);
  frame();
  EXPECT_EQ(toolkit.count_of("Chat (1)"), 1u);
}

TEST_F(SessionView, AWideRowWrapsAndThePanelGrowsWithIt) {
  // A long name and four screens do not fit beside the buttons at the smallest width: the
  // buttons take a line of their own, right-aligned, under the title, and the picture starts
  // under both lines.
  ImGui::GetIO().DisplaySize = ImVec2(820, 560);
  with_shared([](session::ViewerShared& s) {
    s.peer = std::string(40, 'W');
    for (std::uint32_t i = 0; i < 4; ++i) s.displays.push_back({i, "", 1920, 1080, i == 0});
  });
  frame();
  frame();
  const auto title_line = toolkit.centre_of("Connected");
  const auto buttons_line = toolkit.centre_of("Disconnect");
  ASSERT_TRUE(title_line && buttons_line);
  EXPECT_GT(buttons_line->y, title_line->y + 30);
  EXPECT_EQ(buttons_line->x, 820 - 14 - secondary_button_width("Disconnect") / 2);
  // The picture's panel begins under the row: a click just under the buttons lands on it.
  viewer().sent_input();
  click(400, buttons_line->y + 18 + 8 + 20);
  EXPECT_FALSE(viewer().sent_input().empty());
}

TEST_F(SessionView, ChatFromTheSidePanelGoesToTheSessionAndItsEnterStaysHere) {
  app->viewer_session->panel_open = true;
  frame();
  viewer().sent_input();
  // The side panel's message field, at the bottom of the 300-point panel on the right.
  frame();
  click_on("##chat-input");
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

// The tab's hover text comes under the tab, and under the bar while the bar is open, never over
// the bar's top edge.
TEST_F(SessionView, InFullScreenTheTabsHoverTextStaysOffTheBar) {
  toolkit.hooks.is_fullscreen = true;
  frame();
  const auto hover_top = [&] {
    frame({move_to(490, 7)});
    frame();
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    return tip != nullptr && tip->Active ? tip->Pos.y : -1.0f;
  };
  EXPECT_GE(hover_top(), 14.0f);
  click(490, 7);
  ASSERT_TRUE(app->bar_open);
  const float top = hover_top();
  const ImGuiWindow* bar = ImGui::FindWindowByName("##floating-bar");
  ASSERT_TRUE(bar != nullptr && bar->Active);
  EXPECT_GE(top, bar->Pos.y + bar->Size.y);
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
