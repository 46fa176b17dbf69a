// The session's panels without a display: the texts of the transfer rows, the Show button, the
// chat component (Enter, blanks, the focus), and the host side's banner and helper panel with
// the attention requests for new chat lines, drawn in a window of their own at the top left.
#include "harness.hpp"
#include "media/chat.hpp"
#include "ui/chat_window.hpp"
#include "ui/files_window.hpp"
#include "ui/host_panels.hpp"
#include "ui/style.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;

TEST(TransferRows, SizesAndStatusTexts) {
  const std::pair<std::uint64_t, std::string_view> sizes[] = {
      {0, "0 bytes"},      {1, "1 bytes"},         {1023, "1023 bytes"},
      {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1280, "1.2 KB"},  // 1.25 rounds to even
      {1048576, "1.0 MB"}, {5000000000, "4.7 GB"}, {2ull << 40, "2048.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;

  const auto entry = [](media::TransferState state, std::uint64_t size, std::uint64_t done, bool incoming) {
    return media::TransferEntry{"f", "/tmp/f", std::move(state), 1, size, done, incoming};
  };
  const std::pair<media::TransferEntry, std::string_view> rows[] = {
      {entry(media::TransferState::active(), 1048576, 262144, true), "Receiving 25% of 1.0 MB"},
      {entry(media::TransferState::active(), 0, 0, false), "Sending 0% of 0 bytes"},
      {entry(media::TransferState::active(), 8, 1, false), "Sending 12% of 8 bytes"},  // 12.5 to even
      {entry(media::TransferState::active(), 100, 150, true), "Receiving 150% of 100 bytes"},
      {entry(media::TransferState::done(), 3, 3, false), "Sent, 3 bytes"},
      {entry(media::TransferState::done(), 1536, 1536, true), "Received, 1.5 KB"},
      {entry(media::TransferState::failed("the disk is full"), 9, 2, true), "Failed: the disk is full"},
  };
  for (const auto& [row, text] : rows) EXPECT_EQ(transfer_status(row), text);
  EXPECT_EQ(transfer_fraction(entry(media::TransferState::active(), 1048576, 262144, true)), 0.25f);
  EXPECT_EQ(transfer_fraction(entry(media::TransferState::active(), 0, 0, true)), 0.0f);
}

namespace {

// A window of 600 × 700 points at the top left, without margins, for one screen's contents.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_test_app(toolkit, sessions);
    // The toolkit finds the window under the pointer from the second frame on.
    frame();
  }

  void frame(std::vector<UiEvent> events = {}) {
    toolkit.frame(std::move(events), [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 700));
      ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
      if (draw) draw();
      ImGui::End();
    });
  }

  void click(float x, float y, int button = BUTTON_PRIMARY) {
    frame({move_to(x, y), press(button, x, y)});
    frame({release(button, x, y)});
  }

  void type_and_enter(const std::string& text) {
    frame({typed(text)});
    frame({key(GLFW_KEY_ENTER, true)});
    frame({key(GLFW_KEY_ENTER, false)});
  }

  Toolkit toolkit;
  FakeSessions sessions;
  std::unique_ptr<App> app;
  std::function<void()> draw;
};

}  // namespace

TEST_F(Panel, ShowRevealsAReceivedFileAndOnlyThat) {
  const std::vector<media::TransferEntry> rows = {
      {"report.pdf", "/home/ann/Downloads/report.pdf", media::TransferState::done(), 7, 1536, 1536, true},
      {"sent.txt", "/tmp/sent.txt", media::TransferState::done(), 8, 3, 3, false},
  };
  draw = [&] { files_window(rows, toolkit.hooks); };
  frame();
  // The received file's row only has a Show, a small button: its row stands no taller than a
  // line of text, as the sent file's row does.
  ASSERT_EQ(toolkit.count_of("Show"), 1u);
  const ImRect show = *toolkit.rect_of("Show");
  EXPECT_LE(show.GetHeight(), SIZE_BODY + 4);
  click(show.GetCenter().x, show.GetCenter().y);
  EXPECT_EQ(toolkit.hooks.revealed, std::vector<std::string>{"/home/ann/Downloads/report.pdf"});
}

TEST_F(Panel, ChatSendsTheDraftOnEnterAndKeepsBlanksUnsent) {
  std::vector<media::ChatLine> lines;
  std::string draft;
  std::vector<std::string> sent;
  draw = [&] {
    if (auto message = chat_window(lines, draft, "Remote", 100)) sent.push_back(*message);
  };
  frame();
  // The field is under the 100-point list.
  click(50, 128);
  type_and_enter("  hello there ");
  EXPECT_EQ(sent, std::vector<std::string>{"  hello there "});  // the handle trims, not the window
  EXPECT_EQ(draft, "");
  // The field has the keyboard again: the next message needs no click.
  frame();
  type_and_enter("   ");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(draft, "   ");
  EXPECT_TRUE(sendable(" x "));
  EXPECT_FALSE(sendable("  "));
}

// A line longer than the field scrolls the field's text; once it is sent, the empty field that
// has the keyboard again shows its hint from its start, not scrolled as the long line was.
TEST_F(Panel, AfterALongLineIsSentTheEmptyFieldShowsItsWholeHint) {
  std::vector<media::ChatLine> lines;
  std::string draft;
  ImGuiID field = 0;
  draw = [&] {
    (void)chat_window(lines, draft, "Remote", 100);
    field = ImGui::GetID("##chat-input");
  };
  frame();
  click(50, 128);
  frame({typed(std::string(120, 'w'))});
  const ImGuiInputTextState* state = ImGui::GetInputTextState(field);
  ASSERT_NE(state, nullptr);
  EXPECT_GT(state->ScrollX, 0.0f);  // the long line's end is in view
  frame({key(GLFW_KEY_ENTER, true)});
  frame({key(GLFW_KEY_ENTER, false)});
  EXPECT_EQ(draft, "");
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(ImGui::GetActiveID(), field);  // the field has the keyboard again
  state = ImGui::GetInputTextState(field);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->ScrollX, 0.0f);
}

// Keys that come as fast as a machine types them: the next message's keys arrive with the Enter
// that sends the one before, while Enter has just taken the keyboard from the field. They wait
// until the field has it back, and none is lost.
TEST_F(Panel, KeysTypedRightAfterEnterGoIntoTheNextMessage) {
  std::vector<media::ChatLine> lines;
  std::string draft;
  std::vector<std::string> sent;
  draw = [&] {
    if (auto message = chat_window(lines, draft, "Remote", 100)) sent.push_back(*message);
  };
  frame();
  click(50, 128);
  frame({typed("one"), key(GLFW_KEY_ENTER, true), key(GLFW_KEY_ENTER, false), typed("two"),
         key(GLFW_KEY_ENTER, true), key(GLFW_KEY_ENTER, false), typed("three")});
  for (int i = 0; i < 12; ++i) frame();
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(draft, "three");
}

TEST_F(Panel, ChatLinesAreLabelledAndCopiedFromTheirMenu) {
  const std::vector<media::ChatLine> lines = {{"hi", false}, {"hello back", true}};
  EXPECT_EQ(chat_speaker(lines[0], "Helper"), "Helper");
  EXPECT_EQ(chat_speaker(lines[1], "Helper"), "You");
  std::string draft;
  draw = [&] { chat_window(lines, draft, "Helper", 100); };
  frame();
  // The first line sits at the top of the list.
  frame({move_to(20, 7), press(BUTTON_SECONDARY, 20, 7)});
  auto request = take_menu_requests();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->items.size(), 1u);
  EXPECT_EQ(request->items[0].action, MenuAction::Copy);
  frame({release(BUTTON_SECONDARY, 20, 7)});
  set_menu_target(request->widget);
  store_menu_item(menu_item_id(MenuAction::Copy));
  frame();
  EXPECT_EQ(toolkit.clipboard, "hi");
}

TEST_F(Panel, TheBannerEndsTheSessionAndTheHelperPanelSendsFilesAndChat) {
  session::HostStatusSnapshot snapshot;
  snapshot.controlled = true;
  snapshot.session = 1;
  snapshot.peer = "Ann";
  EXPECT_EQ(controlled_text(snapshot.peer), "Ann is viewing and controlling this computer.");
  EXPECT_EQ(controlled_text(std::nullopt), "Someone is viewing and controlling this computer.");
  EXPECT_EQ(helper_chat_title(snapshot.peer), "Chat with Ann");
  EXPECT_EQ(helper_chat_title(std::nullopt), "Chat with the person helping you");

  auto [files_tx, files_rx] = core::make_queue<std::filesystem::path>();
  auto [chat_tx, chat_rx] = core::make_queue<std::string>();
  auto [end_tx, end_rx] = core::make_queue<session::EndRequest>();
  sessions.host->file_queue.fill(1, std::move(files_tx));
  sessions.host->chat_queue.fill(1, std::move(chat_tx));
  sessions.host->end_queue.fill(1, std::move(end_tx));
  draw = [&] { host_session_panels(*app, toolkit.hooks, snapshot); };
  frame();

  // The banner's card: its row 18 points inside; "End session" at the row's right end.
  click(582 - secondary_button_width("End session") / 2, 36);
  EXPECT_TRUE(end_rx.try_receive());

  // The helper panel's card starts 10 points under the banner's; "Send file…" at its right end.
  const float send_x = 582 - secondary_button_width("Send file\u2026") / 2;
  toolkit.hooks.files_to_choose = {"/tmp/a", "/tmp/b", "/tmp/c"};
  click(send_x, 118);
  EXPECT_EQ(toolkit.hooks.dialogs, std::vector<std::string>{"Send to the person helping you"});
  for (const char* path : {"/tmp/a", "/tmp/b", "/tmp/c"})
    EXPECT_EQ(files_rx.try_receive(), std::filesystem::path(path));
  click(send_x, 118);  // cancelled: nothing queued
  EXPECT_FALSE(files_rx.try_receive());

  // Under the 130-point chat list, the message field.
  click(100, 304);
  type_and_enter("on my way");
  EXPECT_EQ(chat_rx.try_receive(), "on my way");
  EXPECT_EQ(app->host_chat_input, "");
}

// The dialog does not hold the window up, so its answer can come after the viewer it was opened
// for has left: the files then go to nobody, also not to a viewer who came meanwhile, and the
// window says so until the next "Send file…".
TEST_F(Panel, FilesChosenForAnEndedSessionAreNotSentAndTheWindowSaysSo) {
  session::HostStatus& status = sessions.host->status;
  status.begin_session(1);
  auto [first_tx, first_rx] = core::make_queue<std::filesystem::path>();
  auto [second_tx, second_rx] = core::make_queue<std::filesystem::path>();
  sessions.host->file_queue.fill(1, first_tx);
  draw = [&] { host_session_panels(*app, toolkit.hooks, status.snapshot()); };
  frame();
  const float send_x = 582 - secondary_button_width("Send file\u2026") / 2;
  const std::string note = "The files you chose were not sent: the session they were chosen for has ended.";
  toolkit.hooks.answer_later = true;

  struct Case {
    std::string what;
    std::function<void()> meanwhile;
    bool sent;
  };
  const Case cases[] = {
      {"the same viewer", [] {}, true},
      {"the viewer has left",
       [&] {
         sessions.host->file_queue.clear(1);
         status.end_session(1);
       },
       false},
      {"another viewer came",
       [&] {
         status.begin_session(2);
         sessions.host->file_queue.fill(2, second_tx);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status.begin_session(1);
    sessions.host->file_queue.fill(1, first_tx);
    frame();
    click(send_x, 118);
    ASSERT_TRUE(toolkit.hooks.open_dialog);
    EXPECT_FALSE(*app->host_files_note);  // a new "Send file…" clears the last note
    c.meanwhile();
    std::exchange(toolkit.hooks.open_dialog, nullptr)({"/tmp/a", "/tmp/b"});
    frame();
    if (c.sent) {
      EXPECT_EQ(first_rx.try_receive(), std::filesystem::path("/tmp/a"));
      EXPECT_EQ(first_rx.try_receive(), std::filesystem::path("/tmp/b"));
    }
    EXPECT_FALSE(first_rx.try_receive());
    EXPECT_FALSE(second_rx.try_receive());
    EXPECT_EQ(*app->host_files_note, c.sent ? std::nullopt : std::optional<std::string>(note));
  }
}

TEST_F(Panel, EveryNewLineFromTheViewerAsksOnceForAttentionAlsoWithAFullHistory) {
  session::HostStatus& status = sessions.host->status;
  draw = [&] { host_session_panels(*app, toolkit.hooks, status.snapshot()); };
  status.set_ready("123456789");
  status.begin_session(1);
  for (std::size_t i = 0; i < media::chat_history_max + 1; ++i) status.push_chat(1, "line");
  status.push_own_chat(1, "mine");
  frame();
  EXPECT_EQ(toolkit.hooks.attention, 1);
  frame();
  EXPECT_EQ(toolkit.hooks.attention, 1);  // nothing new, no new request
  // The history holds 500 lines and stays at that length; the new line still counts.
  status.push_chat(1, "one more");
  ASSERT_EQ(status.snapshot().chat.size(), media::chat_history_max);
  frame();
  EXPECT_EQ(toolkit.hooks.attention, 2);

  // A new viewer's first line asks again, even when the window never saw the end of the last one.
  status.begin_session(2);
  status.push_chat(2, "hello");
  frame();
  EXPECT_EQ(toolkit.hooks.attention, 3);
  status.end_session(2);
  frame();
  EXPECT_EQ(app->host_chat_seen, 0u);
}

// The spinner moves in steps of a tenth of a second and asks for a frame only when its next step
// is due: over a second of its own time it draws about ten frames, however fast the window could
// go. (With software rendering every frame costs a share of a core.)
TEST_F(Panel, TheSpinnerAsksForAFrameOnlyForItsNextStep) {
  draw = [] { spinner(); };
  int frames = 0;
  const double start = ImGui::GetTime();
  while (ImGui::GetTime() - start < 1.0) {
    frame();
    ++frames;
    ASSERT_TRUE(toolkit.ui.repaint_due);
    const auto wait = std::chrono::duration<float>(*toolkit.ui.repaint_due - Clock::now()).count();
    // The window's loop sleeps until then; the toolkit's clock moves on by as much.
    ImGui::GetIO().DeltaTime = std::max(wait, 1e-3f);
  }
  EXPECT_LE(frames, 12);
  EXPECT_GE(frames, 8);
}
