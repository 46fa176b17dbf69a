// The window's frame without a display: hosting at start, the Connect form's checks, what a
// frame does when its viewing session connects or ends, the automatic reconnect, and what the
// other computer is told when the session goes.
#include "harness.hpp"
#include "protocol/input_event.hpp"
#include "session/signal.hpp"
#include "support/process.hpp"
#include "ui/settings_file.hpp"
#include "ui/viewing.hpp"
#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;
using protocol::InputEvent;
using protocol::Key;
using State = session::SessionState;

namespace {

// Inside the Disconnect button at the right end of the session bar of a 980-point window.
constexpr float DISCONNECT_X = 950, DISCONNECT_Y = 54;

class WindowFrames : public ::testing::Test {
 protected:
  void SetUp() override { app = make_test_app(toolkit, sessions, settings_file); }

  FakeViewer& viewer(std::size_t i = 0) { return *sessions.viewers.at(i); }

  void connect(const std::string& id, const std::string& password) {
    app->form_id = id;
    app->form_password = password;
    check_connect_input(*app);
  }

  // How long until the frame that the last frame asked for.
  Clock::duration repaint_in() const {
    EXPECT_TRUE(toolkit.ui.repaint_due);
    return toolkit.ui.repaint_due.value_or(Clock::time_point{}) - Clock::now();
  }

  void show_picture(FakeViewer& v) {
    session::publish_frame(*v.shared, {},
                           session::RemoteFrame{std::vector<std::uint8_t>(64 * 36 * 4, 200), 64, 36});
  }

  tovanel::testsupport::TempDir dir;
  std::filesystem::path settings_file = std::filesystem::path(dir.path()) / "settings.json";
  Toolkit toolkit;
  FakeSessions sessions;
  std::unique_ptr<App> app;
};

}  // namespace

TEST(WindowStartUp, HostsAtOnceOnTheChosenServerWithACleanedNameAndANewPassword) {
  tovanel::testsupport::TempDir dir;
  const auto file = std::filesystem::path(dir.path()) / "settings.json";
  const std::string saved = R"({"server": ")" + std::string(OLD_BUILT_IN_SERVER) + R"(", "name": "Saved"})";
  std::ofstream(file) << saved;

  Toolkit toolkit;
  FakeSessions sessions;
  auto app =
      make_test_app(toolkit, sessions, file, WindowStart{std::nullopt, std::string("  Ann \t Lee "), {}});
  ASSERT_EQ(sessions.host_configs.size(), 1u);
  const auto& config = sessions.host_configs[0];
  EXPECT_EQ(config.server, session::default_server_url());
  EXPECT_EQ(config.password.size(), 6u);
  EXPECT_EQ(config.name->get(), "Ann Lee");
  EXPECT_TRUE(config.kept_id);
  EXPECT_FALSE(config.test_pattern);
  EXPECT_FALSE(config.log_input);
  EXPECT_EQ(app->server_edit, "");  // the built-in placeholder is no server to show
  EXPECT_EQ(app->page, Page::Home);
  toolkit.frame(*app);
  // The name given on the command line is for this run: the file keeps what it had.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
}

TEST(WindowStartUp, ServerAndNameGivenForThisRunAreNeverWrittenToTheSettings) {
  tovanel::testsupport::TempDir dir;
  const auto file = std::filesystem::path(dir.path()) / "settings.json";
  std::ofstream(file) << R"({"server": null, "name": "Saved"})";
  Toolkit toolkit;
  FakeSessions sessions;
  auto app =
      make_test_app(toolkit, sessions, file, WindowStart{std::string("ws://cli"), std::string("Cli"), {}});
  EXPECT_EQ(sessions.host_configs.at(0).server, "ws://cli");
  EXPECT_EQ(app->server_edit, "ws://cli");
  app->form_id = "123456789";
  app->form_password = "pw";
  check_connect_input(*app);
  FakeViewer& viewer = *sessions.viewers.at(0);
  EXPECT_EQ(viewer.server, "ws://cli");
  {
    auto lock = viewer.shared->lock();
    viewer.shared->hello_seen = viewer.shared->lasting = true;
  }
  viewer.set_state(State::Connected{});
  toolkit.frame(*app);
  const Settings written = load_settings(file);
  EXPECT_EQ(written.server, std::nullopt);
  EXPECT_EQ(written.name, "Saved");
  ASSERT_EQ(written.recent.size(), 1u);
  EXPECT_EQ(written.recent[0].id, "123456789");
}

TEST_F(WindowFrames, ConnectChecksTheFormBeforeAnySessionStarts) {
  struct Case {
    std::string id, password;
    std::optional<std::string_view> message;  // none: a session starts
    std::string started_id = {}, started_password = {};
  } cases[] = {
      {"123 456 789", "pw", std::nullopt, "123456789", "pw"},
      {"123-456-789", "  pw  ", std::nullopt, "123456789", "pw"},
      {"12345678", "pw", ENTER_ID_MESSAGE},
      {"1234567890", "pw", ENTER_ID_MESSAGE},
      {"", "", ENTER_ID_MESSAGE},
      {"123456789", " \t ", ENTER_PASSWORD_MESSAGE},
      // This computer's own ID, online: the window would show itself.
      {"987 654 321", "pw", OWN_ID_MESSAGE},
      {"987-654-321", "", OWN_ID_MESSAGE},
  };
  sessions.host->status.set_ready("987654321");
  for (const auto& c : cases) {
    const std::size_t before = sessions.viewers.size();
    app->message = "earlier";
    app->reconnect_plan = ReconnectPlan{"1", "2", Clock::now(), Clock::now()};
    connect(c.id, c.password);
    if (c.message) {
      EXPECT_EQ(app->message, std::string(*c.message)) << c.id;
      EXPECT_EQ(sessions.viewers.size(), before) << c.id;
      continue;
    }
    EXPECT_FALSE(app->message) << c.id;
    EXPECT_FALSE(app->reconnect_plan) << c.id;
    ASSERT_EQ(sessions.viewers.size(), before + 1) << c.id;
    EXPECT_EQ(viewer(before).id, c.started_id);
    EXPECT_EQ(viewer(before).password, c.started_password);
    EXPECT_EQ(app->form_id, c.id);  // the fields stay as typed
  }
}

TEST_F(WindowFrames, AnEndedSessionIsDroppedInTheSameFrameAndTheHomeLayoutReturns) {
  connect("123456789", "pw");
  toolkit.frame(*app);
  EXPECT_TRUE(toolkit.hooks.textures.empty());  // the session view: no logo yet
  viewer().set_state(State::Ended{"Wrong password", session::EndReason::PasswordRefused});
  toolkit.frame(*app);
  EXPECT_FALSE(app->viewer_session);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, "Wrong password");
  EXPECT_EQ(toolkit.hooks.textures.size(), 1u);  // the header's logo, drawn in this same frame
}

TEST_F(WindowFrames, TheHostEndingAConnectedSessionStartsTheReconnectUntilItConnectsAgain) {
  connect("123456789", "pw");
  viewer().set_state(State::Connected{});
  toolkit.frame(*app);
  ASSERT_TRUE(app->viewer_session->reached_connected);

  viewer().set_state(State::Ended{"The remote computer ended the session", session::EndReason::HostLeft});
  const auto ended_at = Clock::now();
  toolkit.frame(*app);
  EXPECT_FALSE(app->viewer_session);
  ASSERT_TRUE(app->reconnect_plan);
  EXPECT_EQ(app->reconnect_plan->id, "123456789");
  EXPECT_EQ(app->reconnect_plan->password, "pw");
  EXPECT_GE(app->reconnect_plan->deadline - ended_at, RECONNECT_PERIOD - 1s);
  EXPECT_EQ(app->message, std::string(RECONNECTING_MESSAGE));
  // The overlay is drawn and asks for its own repaint, sooner than the timer's.
  EXPECT_LE(repaint_in(), OVERLAY_REPAINT);
  const auto deadline = app->reconnect_plan->deadline;

  // The pause is over: the attempt starts with the plan's deadline.
  app->reconnect_plan->next_try = Clock::now();
  toolkit.frame(*app);
  ASSERT_EQ(sessions.viewers.size(), 2u);
  EXPECT_EQ(viewer(1).id, "123456789");
  EXPECT_EQ(app->viewer_session->reconnect_deadline, deadline);
  EXPECT_FALSE(app->reconnect_plan);

  // The attempt fails before the deadline: another try 2 s later, same deadline.
  viewer(1).set_state(State::Ended{"Cannot reach the server"});
  toolkit.frame(*app);
  ASSERT_TRUE(app->reconnect_plan);
  EXPECT_EQ(app->reconnect_plan->deadline, deadline);
  EXPECT_GT(app->reconnect_plan->next_try - Clock::now(), RECONNECT_PAUSE - 500ms);

  app->reconnect_plan->next_try = Clock::now();
  toolkit.frame(*app);
  ASSERT_EQ(sessions.viewers.size(), 3u);
  viewer(2).set_state(State::Connected{});
  toolkit.frame(*app);
  ASSERT_TRUE(app->viewer_session);
  EXPECT_FALSE(app->viewer_session->reconnect_deadline);
  EXPECT_FALSE(app->message);
}

// A host that crashed or lost its network says nothing: the connection only goes quiet. The
// window tries again as after a host that left.
TEST_F(WindowFrames, ALostConnectionStartsTheReconnect) {
  connect("123456789", "pw");
  viewer().set_state(State::Connected{});
  toolkit.frame(*app);
  viewer().set_state(
      State::Ended{std::string(session::connection_lost_text), session::EndReason::ConnectionLost});
  toolkit.frame(*app);
  EXPECT_FALSE(app->viewer_session);
  ASSERT_TRUE(app->reconnect_plan);
  EXPECT_EQ(app->reconnect_plan->id, "123456789");
  EXPECT_EQ(app->message, std::string(RECONNECTING_MESSAGE));
}

TEST_F(WindowFrames, ReconnectingStopsAtAWrongPasswordOrOnceTheDeadlineHasPassed) {
  for (const bool past_deadline : {false, true}) {
    const auto now = Clock::now();
    app->reconnect_plan = ReconnectPlan{"123456789", "pw", past_deadline ? now - 1s : now + 40s, now};
    toolkit.frame(*app);
    ASSERT_TRUE(app->viewer_session);
    sessions.viewers.back()->set_state(
        past_deadline
            ? State::Ended{"Cannot reach the server"}
            : State::Ended{"Too many wrong passwords. The other computer accepts no attempts for 5 min.",
                           session::EndReason::PasswordRefused});
    toolkit.frame(*app);
    EXPECT_FALSE(app->viewer_session);
    EXPECT_FALSE(app->reconnect_plan);
    EXPECT_EQ(app->message, std::string(RECONNECT_FAILED_MESSAGE));
  }
}

TEST_F(WindowFrames, ASessionThePersonAtTheHostEndedIsNeverRetried) {
  const std::string ended(session::ended_by_host_user_text);
  // A session that was connected, and an automatic attempt well before its deadline.
  connect("123456789", "pw");
  viewer().set_state(State::Connected{});
  toolkit.frame(*app);
  viewer().set_state(State::Ended{ended, session::EndReason::EndedByHostUser});
  toolkit.frame(*app);
  EXPECT_FALSE(app->viewer_session);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, ended);

  app->reconnect_plan = ReconnectPlan{"123456789", "pw", Clock::now() + 40s, Clock::now()};
  toolkit.frame(*app);
  ASSERT_TRUE(app->viewer_session);
  sessions.viewers.back()->set_state(State::Ended{ended, session::EndReason::EndedByHostUser});
  toolkit.frame(*app);
  EXPECT_FALSE(app->viewer_session);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, ended);
}

TEST_F(WindowFrames, TheWindowGoesByTheReasonOfAnEndNeverByItsText) {
  // The same words from the signalling server (an error message it relays as the end text) stop
  // no reconnect and start none.
  connect("123456789", "pw");
  viewer().set_state(State::Connected{});
  toolkit.frame(*app);
  viewer().set_state(State::Ended{"The remote computer ended the session"});
  toolkit.frame(*app);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, "The remote computer ended the session");

  const std::vector<std::string> server_texts = {std::string(session::ended_by_host_user_text),
                                                 "Wrong password"};
  for (const auto& text : server_texts) {
    SCOPED_TRACE(text);
    app->reconnect_plan = ReconnectPlan{"123456789", "pw", Clock::now() + 40s, Clock::now()};
    toolkit.frame(*app);
    ASSERT_TRUE(app->viewer_session);
    sessions.viewers.back()->set_state(State::Ended{text});
    toolkit.frame(*app);
    ASSERT_TRUE(app->reconnect_plan) << "the automatic attempts go on";
    EXPECT_EQ(app->message, std::string(RECONNECTING_MESSAGE));
  }

  // A computer that could not prove it knows the password is not tried again.
  app->reconnect_plan->next_try = Clock::now();
  toolkit.frame(*app);
  ASSERT_TRUE(app->viewer_session);
  sessions.viewers.back()->set_state(State::Ended{
      "The other computer could not prove that it knows the password.", session::EndReason::HostUnproven});
  toolkit.frame(*app);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, std::string(RECONNECT_FAILED_MESSAGE));
}

// How a session's end reaches the window and what the window does with it: the end the session
// gave, settled by whether this side's reply to the host's challenge was still unanswered, for
// each kind of session. A host that holds an unanswered reply gets no further attempt, so it
// tests one guess per session a person started or that was connected.
TEST_F(WindowFrames, EndRulesByReasonUnansweredReplyAndKindOfSession) {
  enum class Kind { Started, Connected, Attempt, AttemptConnected };
  using session::EndReason;
  using session::EndResult;
  const EndResult host_left{std::string("The remote computer ended the session"), EndReason::HostLeft};
  const EndResult lost{core::Error(std::string(session::connection_lost_text)), EndReason::ConnectionLost};
  const EndResult busy{std::string("The remote computer is busy or declined the connection")};
  const EndResult not_online{core::Error("No computer with this ID is online")};
  const EndResult timed_out{core::Error("Timed out connecting to the remote computer")};
  const EndResult server_gone{core::Error("Lost connection to the server")};
  const EndResult dropped{std::string("Disconnected")};
  const EndResult refused{core::Error("Wrong password"), EndReason::PasswordRefused};
  const EndResult unproven{core::Error("The other computer could not prove that it knows the password."),
                           EndReason::HostUnproven};
  const std::string left(session::left_during_check_text);
  const std::string reconnecting(RECONNECTING_MESSAGE), failed(RECONNECT_FAILED_MESSAGE);
  struct Case {
    Kind kind;
    EndResult end;          // as the way the session ended gave it
    bool reply_unanswered;  // this side had answered the host's challenge and no result came
    bool reconnects;
    std::string message;
  } cases[] = {
      {Kind::Connected, host_left, false, true, reconnecting},
      {Kind::Connected, lost, false, true, reconnecting},
      {Kind::AttemptConnected, host_left, false, true, reconnecting},
      // Attempts that end before any challenge: the computer is not back yet.
      {Kind::Attempt, not_online, false, true, reconnecting},
      {Kind::Attempt, busy, false, true, reconnecting},
      {Kind::Attempt, host_left, false, true, reconnecting},
      {Kind::Attempt, timed_out, false, true, reconnecting},
      // Attempts that end with the reply out, whichever way.
      {Kind::Attempt, busy, true, false, left},
      {Kind::Attempt, host_left, true, false, left},
      {Kind::Attempt, lost, true, false, left},
      {Kind::Attempt, server_gone, true, false, left},
      {Kind::Attempt, timed_out, true, false, left},
      {Kind::Attempt, dropped, true, false, left},
      // The host's own answer says more than its leaving.
      {Kind::Attempt, refused, true, false, failed},
      {Kind::Attempt, unproven, true, false, failed},
      // A session the person started is not retried when it ends before it was connected.
      {Kind::Started, busy, false, false, session::end_text(busy)},
      {Kind::Started, busy, true, false, left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << static_cast<int>(c.kind) << ", " << session::end_text(c.end)
                 << ", reply unanswered " << c.reply_unanswered);
    app->reconnect_plan.reset();
    app->message.reset();
    if (c.kind == Kind::Started || c.kind == Kind::Connected) {
      connect("123456789", "pw");
    } else {
      app->reconnect_plan = ReconnectPlan{"123456789", "pw", Clock::now() + 40s, Clock::now()};
      toolkit.frame(*app);
    }
    ASSERT_TRUE(app->viewer_session);
    FakeViewer& v = *sessions.viewers.back();
    if (c.kind == Kind::Connected || c.kind == Kind::AttemptConnected) {
      v.set_state(State::Connected{});
      toolkit.frame(*app);
    }
    const auto settled = session::settle_end(c.end, c.reply_unanswered);
    v.set_state(State::Ended{session::end_text(settled), settled.reason});
    const auto ended_at = Clock::now();
    toolkit.frame(*app);
    EXPECT_FALSE(app->viewer_session);
    EXPECT_EQ(app->reconnect_plan.has_value(), c.reconnects);
    EXPECT_EQ(app->message, c.message);
    // A session that was connected starts a period of its own.
    if (app->reconnect_plan && c.kind != Kind::Attempt) {
      EXPECT_GE(app->reconnect_plan->deadline - ended_at, RECONNECT_PERIOD - 1s);
    }
  }
}

TEST_F(WindowFrames, ASessionThatEndsBeforeConnectingIsNotRetried) {
  connect("123456789", "pw");
  viewer().set_state(State::Ended{"The remote computer ended the session", session::EndReason::HostLeft});
  toolkit.frame(*app);
  EXPECT_FALSE(app->reconnect_plan);
  EXPECT_EQ(app->message, "The remote computer ended the session");
}

TEST_F(WindowFrames, DisconnectReleasesWhatIsHeldAndRemembersALastingComputer) {
  connect("123456789", "pw");
  {
    auto lock = viewer().shared->lock();
    viewer().shared->hello_seen = true;
    viewer().shared->lasting = true;
    viewer().shared->peer = "Studio";
    viewer().shared->os = "linux";
  }
  viewer().set_state(State::Connected{});
  show_picture(viewer());
  toolkit.frame(*app);
  EXPECT_EQ(toolkit.hooks.uploads, 1);
  ASSERT_EQ(app->recent.size(), 1u);
  EXPECT_EQ(app->recent[0].name, "Studio");
  EXPECT_EQ(load_settings(settings_file).recent, app->recent);

  const Modifiers control{.control = true};
  toolkit.frame(*app, {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_A, true, control)});
  EXPECT_EQ(viewer().sent_input(),
            (std::vector<InputEvent>{InputEvent::Key{Key::named(Key::Kind::Control), true},
                                     InputEvent::Key{Key::character('a'), true}}));

  toolkit.frame(*app,
                {move_to(DISCONNECT_X, DISCONNECT_Y), press(BUTTON_PRIMARY, DISCONNECT_X, DISCONNECT_Y)});
  toolkit.frame(*app, {release(BUTTON_PRIMARY, DISCONNECT_X, DISCONNECT_Y)});
  EXPECT_FALSE(app->viewer_session);
  EXPECT_EQ(viewer().sent_input(),
            (std::vector<InputEvent>{InputEvent::Key{Key::character('a'), false},
                                     InputEvent::Key{Key::named(Key::Kind::Control), false}}));
  EXPECT_TRUE(toolkit.hooks.textures.empty());  // the picture went with the session
  toolkit.frame(*app);
  EXPECT_EQ(toolkit.hooks.textures.size(), 1u);  // the home layout's logo
}

TEST_F(WindowFrames, AComputerWithoutALastingIdIsNeverRemembered) {
  connect("123456789", "pw");
  {
    auto lock = viewer().shared->lock();
    viewer().shared->hello_seen = true;
  }
  viewer().set_state(State::Connected{});
  toolkit.frame(*app);
  toolkit.frame(*app);
  EXPECT_TRUE(app->recent.empty());
  EXPECT_TRUE(app->viewer_session->recorded);
}

TEST_F(WindowFrames, FullScreenFollowsTheShortcutAndEndsWithTheSession) {
  connect("123456789", "pw");
  viewer().set_state(State::Connected{});
  show_picture(viewer());
  toolkit.frame(*app);
  const Modifiers both{.control = true, .command = true};
  toolkit.frame(*app, {key(GLFW_KEY_F, true, both, 'f')});
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, std::vector<bool>{true});
  EXPECT_TRUE(app->fullscreen_on);
  toolkit.frame(*app, {key(GLFW_KEY_F, false, both, 'f')});
  for (const auto& event : viewer().sent_input()) {
    const auto* k = std::get_if<InputEvent::Key>(&event);
    EXPECT_FALSE(k && k->key == Key::character('f')) << "the shortcut's F reached the other computer";
  }

  viewer().set_state(State::Ended{"Disconnected"});
  toolkit.frame(*app);
  toolkit.frame(*app);
  EXPECT_EQ(toolkit.hooks.fullscreen_commands, (std::vector<bool>{true, false}));
  EXPECT_FALSE(app->fullscreen_on);
}

TEST_F(WindowFrames, DroppedFilesGoToTheViewingSessionInTheirOrder) {
  connect("123456789", "pw");
  toolkit.hooks.dropped = {"/tmp/a", "", "/tmp/b"};
  toolkit.frame(*app);
  EXPECT_EQ(viewer().files.try_receive(), std::filesystem::path("/tmp/a"));
  EXPECT_EQ(viewer().files.try_receive(), std::filesystem::path("/tmp/b"));
  EXPECT_FALSE(viewer().files.try_receive());
}

TEST_F(WindowFrames, ComingBackFromMinimisedAsksForAFrame) {
  toolkit.hooks.is_minimised = true;
  toolkit.frame(*app);
  toolkit.hooks.is_minimised = false;
  toolkit.frame(*app);
  EXPECT_LE(repaint_in(), 0s);
}

TEST(WindowStartUp, FirstSizeFromTheEnvironmentOrTheDefault) {
  const WindowSize standard{};
  EXPECT_EQ(standard, (WindowSize{980, 680}));
  struct Case {
    std::optional<std::string> value;
    WindowSize size;
  } cases[] = {
      {" 1200 , 800 ", {1200, 800}}, {"1200,800.5", {1200, 800.5f}}, {"+900,\u2003700", {900, 700}},
      {std::nullopt, standard},      {"1200x800", standard},         {",800", standard},
      {"1200,", standard},           {"1200,800,3", standard},       {"0,800", standard},
      {"-5,800", standard},          {"inf,800", standard},          {"nan,800", standard},
      {"12\xff,800", standard},
  };
  for (const auto& c : cases) EXPECT_EQ(window_size_from(c.value), c.size) << c.value.value_or("(unset)");
}
