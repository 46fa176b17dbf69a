// The pages' decisions without a display: the recent computers' ages, picking, renaming and
// removing; the Settings page's name and server; and the unattended-access card with its
// lasting-password dialog and administrator commands, on a system whose prompt the test answers.
#include "core/escape.hpp"
#include "core/wake.hpp"
#include "fake_system.hpp"
#include "harness.hpp"
#include "session/signal.hpp"
#include "setup/admin_command.hpp"
#include "setup/login_window.hpp"
#include "setup/sign_in.hpp"
#include "support/process.hpp"
#include "ui/password_dialog.hpp"
#include "ui/recent.hpp"
#include "ui/recent_list.hpp"
#include "ui/settings_page.hpp"
#include "ui/this_computer.hpp"
#include "ui/unattended.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

using namespace std::chrono_literals;
using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;
namespace fs = std::filesystem;
using Outcome = platform::AdminOutcome;

namespace {

// A window whose settings file, system and identity file live in a test's own folder.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(protocol::host_file_env, identity_file.c_str(), 1);
    app = make_test_app(toolkit, sessions, settings_file,
                        WindowStart{std::nullopt, std::nullopt, std::nullopt, &system, &identity});
    app->repaint = [signal = signal] { signal->notify(); };
  }

  // Waits for the administrator command's result, then takes it as the Settings page does.
  void take_result() {
    ASSERT_TRUE(app->service_result);
    while (app->service_result->results.size() == 0) ASSERT_TRUE(signal->wait_for(10s));
    take_admin_result(*app);
    EXPECT_FALSE(app->service_result);
  }

  std::string command(const std::vector<std::string>& arguments) const {
    return core::shell_command((root / "system/bin/tovanel").string(), arguments);
  }
  std::string install_command() const { return command(setup::install_arguments(identity_file)); }

  void settings_frame() {
    app->page = Page::Settings;
    toolkit.frame(*app);
  }

  testsupport::TempDir dir;
  fs::path root = dir.path();
  fs::path settings_file = root / "settings.json";
  fs::path identity_file = root / "identity folder" / "host's.json";
  FakeSystem system{root / "system"};
  protocol::HostIdentity identity{identity_file};
  // An identity file a test points the window at instead; it outlives the window.
  std::optional<protocol::HostIdentity> other_identity;
  std::shared_ptr<core::WakeSignal> signal = std::make_shared<core::WakeSignal>();
  Toolkit toolkit;
  FakeSessions sessions;
  std::unique_ptr<App> app;
};

class Unattended : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    identity.save_kept_id("123456789");
  }

  // The first-time form filled in and saved.
  void turn_on(const std::string& password = "secret-1") {
    app->new_password = app->password_again = password;
    ASSERT_TRUE(can_save_password(*app, true));
    save_lasting_password(*app, false);
  }
};

// Everything unattended access needs is there, and the computer is online.
AccessFacts all_met() {
  AccessFacts facts;
  facts.lasting_password = facts.helper_installed = facts.screen_recording = facts.accessibility =
      facts.open_at_sign_in = facts.online = true;
  return facts;
}

}  // namespace

TEST(RecentComputers, AgesAtTheEdgesOfEachUnit) {
  const std::uint64_t last = 1'000'000;
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "just now"},        {59, "just now"},        {60, "1 min ago"},    {3599, "59 min ago"},
      {3600, "1 h ago"},      {86399, "23 h ago"},     {86400, "yesterday"}, {172799, "yesterday"},
      {172800, "2 days ago"}, {864000, "10 days ago"},
  };
  for (const auto& [elapsed, expected] : cases)
    EXPECT_EQ(age_text(last, last + elapsed), expected) << elapsed;
  EXPECT_EQ(age_text(last, last - 5), "just now");  // a time in the future
}

TEST_F(Pages, APickedComputerFillsTheConnectFormAndWaitsForThePassword) {
  app->form_password = "old";
  app->message = "Wrong password";
  apply_recent_results(*app, RecentResults{std::string("123456789"), std::nullopt, false});
  EXPECT_EQ(app->form_id, "123 456 789");
  EXPECT_EQ(app->form_password, "");
  EXPECT_FALSE(app->message);
  EXPECT_TRUE(app->focus_password);
  EXPECT_TRUE(sessions.viewers.empty());  // nothing connects before the password
  EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Pages, ARenameTakesTheTrimmedTextAndARemovalEveryEntryOfTheId) {
  app->recent = {RecentPc{"111111111", "Studio", "linux", 5, false},
                 RecentPc{"222222222", "Desk", "macos", 4, false},
                 RecentPc{"111111111", "Twin", "", 3, false}};
  const RecentResults committed{std::nullopt, std::nullopt, true};

  app->rename_state = RenameState{"111111111", "  Work PC \t"};
  apply_recent_results(*app, committed);
  EXPECT_FALSE(app->rename_state);
  EXPECT_EQ(app->recent[0], (RecentPc{"111111111", "Work PC", "linux", 5, true}));
  EXPECT_EQ(app->recent[2].name, "Twin");  // only the first entry of the ID
  EXPECT_EQ(load_settings(settings_file).recent, app->recent);

  // Blanks only: the name stays, and the file is written again all the same.
  fs::remove(settings_file);
  app->rename_state = RenameState{"222222222", "   "};
  apply_recent_results(*app, committed);
  EXPECT_EQ(app->recent[1], (RecentPc{"222222222", "Desk", "macos", 4, false}));
  EXPECT_EQ(load_settings(settings_file).recent, app->recent);

  apply_recent_results(*app, RecentResults{std::nullopt, std::string("111111111"), false});
  EXPECT_EQ(app->recent, (std::vector<RecentPc>{RecentPc{"222222222", "Desk", "macos", 4, false}}));
  EXPECT_EQ(load_settings(settings_file).recent, app->recent);

  // The section draws its rows, one in the renaming form.
  app->rename_state = RenameState{"222222222", "Desk"};
  toolkit.frame(*app);
  EXPECT_TRUE(app->rename_state);
}

TEST_F(Pages, ApplyIsEnabledOnlyForAnotherServerAndRestartsHostingOnIt) {
  const auto expect_enabled = [&](const std::vector<std::pair<std::string, bool>>& cases) {
    for (const auto& [edit, enabled] : cases) {
      app->server_edit = edit;
      EXPECT_EQ(server_apply_enabled(*app), enabled) << app->server << " / " << edit;
    }
  };
  // No server is set: the built-in placeholder is no value of the field, which starts empty.
  EXPECT_EQ(app->server_edit, "");
  expect_enabled({{"", false}, {" \n", false}, {app->server, true}, {"ws://127.0.0.1:9", true}});
  ASSERT_EQ(sessions.host_configs.size(), 1u);

  app->server_edit = "  ws://127.0.0.1:9 ";
  apply_server(*app);
  EXPECT_EQ(app->server, "ws://127.0.0.1:9");
  EXPECT_EQ(app->server_edit, "  ws://127.0.0.1:9 ");
  const std::string set = app->server;
  expect_enabled({{set, false}, {"  " + set + " \n", false}, {set + "x", true}, {"", true}});
  ASSERT_EQ(sessions.host_configs.size(), 2u);
  EXPECT_EQ(sessions.host_configs[1].server, "ws://127.0.0.1:9");
  EXPECT_EQ(sessions.host_configs[1].password.size(), 6u);
  EXPECT_NE(sessions.host_configs[1].password, sessions.host_configs[0].password);
  EXPECT_EQ(app->host->password(), sessions.host_configs[1].password);
  EXPECT_EQ(load_settings(settings_file).server, "ws://127.0.0.1:9");
}

TEST(SettingsPage, AServerOrNameTheUserChangesIsSavedEvenWhenTheRunStartedWithAnother) {
  testsupport::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "settings.json";
  std::ofstream(file) << R"({"server": "ws://saved", "name": "Saved"})";
  Toolkit toolkit;
  FakeSessions sessions;
  auto app =
      make_test_app(toolkit, sessions, file, WindowStart{std::string("ws://cli"), std::string("Cli"), {}});

  // Leaving the name field unchanged keeps the run's name out of the file.
  name_left(*app);
  EXPECT_EQ(load_settings(file).name, "Saved");

  app->display_name = "  Ann \t  Lee ";
  name_edited(*app);
  EXPECT_EQ(app->session_context.name->get(), "Ann Lee");  // the sessions' copy is clean at once
  EXPECT_EQ(app->display_name, "  Ann \t  Lee ");          // the field keeps what was typed
  name_left(*app);
  EXPECT_EQ(app->display_name, "Ann Lee");
  EXPECT_EQ(load_settings(file).name, "Ann Lee");
  EXPECT_EQ(load_settings(file).server, "ws://saved");

  app->server_edit = "ws://chosen";
  apply_server(*app);
  EXPECT_EQ(load_settings(file).server, "ws://chosen");
}

TEST(UnattendedAccess, ReadyNeedsEverythingButAutomaticLoginAndTheHelperOnlyWithALoginWindow) {
  const AccessFacts all = all_met();
  EXPECT_EQ(setup_state(all), SetupState::Ready);
  EXPECT_EQ(access_state(all).text, "Reachable any time with your own password");
  AccessFacts no_password = all;
  no_password.lasting_password = false;
  EXPECT_EQ(setup_state(no_password), SetupState::NoPassword);
  for (bool AccessFacts::*missing : {&AccessFacts::helper_installed, &AccessFacts::screen_recording,
                                     &AccessFacts::accessibility, &AccessFacts::open_at_sign_in}) {
    AccessFacts facts = all;
    facts.*missing = false;
    EXPECT_EQ(setup_state(facts), SetupState::NotFinished);
  }
  AccessFacts outdated = all;
  outdated.helper_outdated = true;
  EXPECT_EQ(setup_state(outdated), SetupState::NotFinished);

  // Without a login window the helper cannot be had, and is not asked for.
  AccessFacts no_login_window = all;
  no_login_window.login_window = false;
  no_login_window.helper_installed = false;
  EXPECT_EQ(setup_state(no_login_window), SetupState::Ready);
  EXPECT_EQ(access_state(no_login_window).text, "Reachable with your own password while you are signed in");
}

// Home's line is green only while the password opens this computer: online under the ID it was
// set for. Offline, or after the ID changed, it says what is missing; and it speaks of the
// one-time password "above" only while Home shows one there.
TEST(UnattendedAccess, HomeSaysReachableOnlyWhileOnlineAndSaysWhenTheIdChanged) {
  const AccessFacts ready = all_met();
  AccessFacts unfinished = ready;
  unfinished.open_at_sign_in = false;
  AccessFacts lost;
  lost.lost_id = "123456789";
  const struct {
    AccessFacts facts;
    bool online;
    std::string_view text;
    ImU32 colour;
  } cases[] = {
      {ready, true, "Reachable any time with your own password", GREEN},
      {ready, false, "Your own password works once this computer is online again", AMBER},
      {unfinished, true, "Reachable while you are signed in. Finish setup", AMBER},
      {unfinished, false, "Your own password works once this computer is online again", AMBER},
      {lost, true, "This computer's ID changed: set up access any time again", AMBER},
      {AccessFacts{}, true, "Only with the one-time password above. Set up access any time", TEXT_MUTED},
      // Offline no password is shown above.
      {AccessFacts{}, false,
       "Only with the one-time password, shown here once this computer is online. Set up access any time",
       TEXT_MUTED},
  };
  for (auto c : cases) {
    c.facts.online = c.facts.password_shown = c.online;
    const AccessState state = access_state(c.facts);
    EXPECT_EQ(state.text, c.text);
    EXPECT_EQ(state.colour, c.colour) << c.text;
  }
}

TEST_F(Unattended, TurningOnSavesOpensAtSignInAndInstallsTheHelperOneCommandAtATime) {
  EXPECT_FALSE(can_save_password(*app, false));  // not registered yet
  app->new_password = "secret-1";
  app->password_again = "secret-2";
  save_lasting_password(*app, false);
  EXPECT_EQ(app->setup_message, (SetupMessage{std::string(PASSWORDS_DIFFER_MESSAGE), false}));
  app->new_password = app->password_again = "short";
  save_lasting_password(*app, false);
  EXPECT_EQ(app->setup_message, (SetupMessage{"Use at least 8 characters.", false}));
  EXPECT_EQ(app->new_password, "short");  // kept for fixing
  EXPECT_FALSE(identity.lasting_secret());
  EXPECT_FALSE(app->service_result);

  turn_on(" secret 1 ");
  EXPECT_TRUE(identity.lasting_secret());
  EXPECT_EQ(app->setup_message, (SetupMessage{"Password set. " + std::string(OPENS_AT_SIGN_IN_NOW), true}));
  EXPECT_EQ(app->new_password, "");
  EXPECT_EQ(app->password_again, "");
  EXPECT_TRUE(setup::open_at_sign_in_enabled(system));
  ASSERT_TRUE(admin_pending(*app));

  // Pending: no second command, and neither Save nor Turn on can be pressed.
  app->new_password = "another-1";
  EXPECT_FALSE(can_save_password(*app, true));
  run_service_command(*app, AdminTask::Install);
  settings_frame();
  system.install_helper();
  system.input = false;
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();
  EXPECT_EQ(system.admin_commands(), std::vector<std::string>{install_command()});
  EXPECT_TRUE(app->helper_installed);
  EXPECT_FALSE(app->setup_message);
  // Typing at the login screen needs Accessibility for the installed copy: it is shown to the user.
  EXPECT_EQ(system.opened,
            (std::vector<std::string>{"accessibility pane",
                                      "reveal " + setup::installed_app_path(system).string()}));
  EXPECT_EQ(sessions.host_configs.size(), 2u);  // hosting restarted
  EXPECT_NE(app->host->password(), sessions.host_configs[0].password);
  system.input = true;
  EXPECT_EQ(setup_state(access_facts(*app)), SetupState::Ready);
  settings_frame();
}

TEST_F(Unattended, AFailedSaveIsShownAsAFailureAndStartsNothing) {
  // Every write of the identity file fails: a file stands where its folder should be.
  std::ofstream(root / "blocked") << "a file\n";
  auto& unwritable = other_identity.emplace(root / "blocked" / "host.json");
  unwritable.save_kept_id("123456789");
  app->identity = &unwritable;
  for (const bool change : {false, true}) {
    app->new_password = app->password_again = "secret-1";
    save_lasting_password(*app, change);
    ASSERT_TRUE(app->setup_message);
    EXPECT_FALSE(app->setup_message->ok);
    EXPECT_NE(app->setup_message->text.find("could not be saved"), std::string::npos)
        << app->setup_message->text;
    EXPECT_EQ(app->new_password, "secret-1");
    EXPECT_FALSE(unwritable.lasting_secret());
    EXPECT_FALSE(admin_pending(*app));
    EXPECT_FALSE(setup::open_at_sign_in_enabled(system));
  }
}

TEST_F(Unattended, AChangedPasswordAlwaysRefreshesAnInstalledHelperAndSaysWhenItKeptTheOldOne) {
  turn_on();
  system.install_helper();
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();
  // Opening at sign-in was turned off outside the window and can no longer be turned on.
  ASSERT_TRUE(setup::set_open_at_sign_in(system, false));
  system.block_sign_in();

  app->changing_password = true;
  app->new_password = app->password_again = "secret-2";
  save_lasting_password(*app, true);
  EXPECT_FALSE(app->changing_password);
  ASSERT_TRUE(app->setup_message);
  EXPECT_TRUE(app->setup_message->text.starts_with("Password saved, but opening at sign-in failed: "));
  ASSERT_TRUE(admin_pending(*app));
  EXPECT_EQ(app->service_result->task, AdminTask::Refresh);

  system.answer({Outcome::Kind::cancelled, {}});
  take_result();
  EXPECT_TRUE(app->helper_installed);
  EXPECT_TRUE(app->helper_outdated);
  EXPECT_EQ(app->setup_message,
            (SetupMessage{std::string(HELPER_OUTDATED) +
                              ": the administrator approval was cancelled. Use Update it to try again.",
                          false}));
  EXPECT_EQ(setup_state(access_facts(*app)), SetupState::NotFinished);
  EXPECT_EQ(sessions.host_configs.size(), 3u);
  settings_frame();

  // "Update it" again, and it works.
  run_service_command(*app, AdminTask::Refresh);
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();
  EXPECT_FALSE(app->helper_outdated);
  EXPECT_FALSE(app->setup_message);
  EXPECT_EQ(system.admin_commands(), std::vector<std::string>(3, install_command()));
}

TEST_F(Unattended, AChangeWithoutAHelperStartsNoCommand) {
  turn_on();
  system.answer({Outcome::Kind::cancelled, {}});
  take_result();
  EXPECT_EQ(app->setup_message, (SetupMessage{std::string(SET_UP_CANCELLED_MESSAGE), false}));
  app->new_password = app->password_again = "secret-2";
  save_lasting_password(*app, true);
  EXPECT_EQ(app->setup_message, (SetupMessage{"Password changed.", true}));
  EXPECT_FALSE(admin_pending(*app));
}

TEST_F(Unattended, TurningOffSaysTurnedOffOnlyOnceTheHelperIsGone) {
  turn_on();
  system.install_helper();
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();

  turn_off_lasting_password(*app);
  EXPECT_FALSE(identity.lasting_secret());
  EXPECT_FALSE(setup::open_at_sign_in_enabled(system));
  EXPECT_FALSE(app->setup_message);
  ASSERT_TRUE(admin_pending(*app));
  settings_frame();  // the card offers nothing while the removal waits
  system.answer({Outcome::Kind::cancelled, {}});
  take_result();
  EXPECT_TRUE(app->helper_installed);
  EXPECT_EQ(app->setup_message,
            (SetupMessage{std::string(HELPER_NOT_REMOVED) +
                              ": the administrator approval was cancelled. Use Remove it to try again.",
                          false}));
  settings_frame();

  // "Remove it" again; this time the helper goes.
  run_service_command(*app, AdminTask::Uninstall, true);
  system.remove_helper();
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();
  EXPECT_FALSE(app->helper_installed);
  EXPECT_EQ(app->setup_message, (SetupMessage{std::string(TURNED_OFF_MESSAGE), true}));
  EXPECT_EQ(system.admin_commands(),
            (std::vector<std::string>{install_command(), command(setup::uninstall_arguments()),
                                      command(setup::uninstall_arguments())}));
  EXPECT_EQ(sessions.host_configs.size(), 4u);
}

TEST_F(Unattended, APasswordThatCannotBeClearedKeepsTheHelperAndOpeningAtSignIn) {
  turn_on();
  system.install_helper();
  system.answer({Outcome::Kind::succeeded, {}});
  take_result();
  // The identity file can no longer be written: a file stands where its folder was.
  fs::rename(identity_file.parent_path(), root / "moved away");
  std::ofstream(identity_file.parent_path()) << "a file\n";

  turn_off_lasting_password(*app);
  ASSERT_TRUE(app->setup_message);
  EXPECT_FALSE(app->setup_message->ok);
  EXPECT_TRUE(app->setup_message->text.starts_with("The lasting password could not be turned off"))
      << app->setup_message->text;
  EXPECT_TRUE(identity.lasting_secret());
  EXPECT_TRUE(setup::open_at_sign_in_enabled(system));
  EXPECT_FALSE(admin_pending(*app));
}

TEST_F(Unattended, TurningOffWithoutAHelperNeedsNoAdministrator) {
  turn_on();
  system.answer({Outcome::Kind::failed, "no"});
  take_result();
  turn_off_lasting_password(*app);
  EXPECT_EQ(app->setup_message, (SetupMessage{std::string(TURNED_OFF_MESSAGE), true}));
  EXPECT_FALSE(admin_pending(*app));
}

TEST_F(Unattended, OnlyTheCancelledPromptCountsAsCancelled) {
  const std::pair<Outcome, std::string> cases[] = {
      {{Outcome::Kind::cancelled, {}}, std::string(SET_UP_CANCELLED_MESSAGE)},
      {{Outcome::Kind::failed, "execution error: Cancelled by policy (-1280)"},
       "execution error: Cancelled by policy (-1280)"},
      {{Outcome::Kind::failed, "status 11223"}, "status 11223"},
  };
  ASSERT_TRUE(identity.set_lasting_password("secret-1"));
  for (const auto& [outcome, message] : cases) {
    run_service_command(*app, AdminTask::Install);
    system.answer(outcome);
    take_result();
    EXPECT_EQ(app->setup_message, (SetupMessage{message, false}));
  }
}

TEST_F(Unattended, AResultThatNeverComesEndsTheWaitWhenItsSenderIsGone) {
  auto [results, receiver] = core::make_queue<setup::ServiceCommandResult>();
  app->service_result = PendingAdmin{std::move(receiver), AdminTask::Install, false};
  take_admin_result(*app);
  EXPECT_TRUE(app->service_result);
  results.reset();
  take_admin_result(*app);
  EXPECT_FALSE(app->service_result);
  EXPECT_EQ(sessions.host_configs.size(), 1u);
}

TEST_F(Unattended, WithoutALoginWindowNothingAsksForAnAdministrator) {
  system.login_window = false;
  system.auto_login = false;
  system.input = false;
  turn_on();
  EXPECT_EQ(app->setup_message, (SetupMessage{"Password set. " + std::string(OPENS_AT_SIGN_IN_NOW), true}));
  EXPECT_FALSE(admin_pending(*app));
  run_service_command(*app, AdminTask::Install);
  EXPECT_FALSE(admin_pending(*app));
  EXPECT_EQ(setup_state(access_facts(*app)), SetupState::NotFinished);  // Accessibility is missing
  settings_frame();
  EXPECT_LE(toolkit.ui.repaint_due.value_or(Clock::time_point::max()) - Clock::now(), 2s);
  system.input = true;
  EXPECT_EQ(setup_state(access_facts(*app)), SetupState::Ready);
  settings_frame();
  EXPECT_TRUE(system.admin_commands().empty());

  // A page of another height is drawn once more so that its scroll bar fits; then the window
  // waits for input.
  app->page = Page::Help;
  toolkit.frame(*app);
  EXPECT_TRUE(toolkit.ui.repaint_due);
  toolkit.frame(*app);
  EXPECT_FALSE(toolkit.ui.repaint_due);
}

// The entry that opens the window at sign-in gives it no --server: turning access on in a window
// started with one keeps that server for it, and a server chosen later in Settings wins.
TEST_F(Unattended, TurningOnKeepsTheServerInUseForTheWindowOpenedAtSignIn) {
  std::ofstream(settings_file) << R"({"server": "ws://saved:1", "name": "Saved"})";
  app.reset();
  app =
      make_test_app(toolkit, sessions, settings_file,
                    WindowStart{std::string("ws://given:2"), std::nullopt, std::nullopt, &system, &identity});
  save_settings(*app);
  EXPECT_EQ(load_settings(settings_file).server, "ws://saved:1");  // a run's server is not kept by itself

  turn_on();
  EXPECT_EQ(load_settings(settings_file).server, "ws://given:2");
  EXPECT_EQ(load_settings(settings_file).name, "Saved");
  auto at_sign_in = make_test_app(toolkit, sessions, settings_file,
                                  WindowStart{std::nullopt, std::nullopt, std::nullopt, &system, &identity});
  EXPECT_EQ(at_sign_in->server, "ws://given:2");

  at_sign_in->server_edit = "ws://later:3";
  apply_server(*at_sign_in);
  EXPECT_EQ(load_settings(settings_file).server, "ws://later:3");
}

// "Ready" in the card's pill needs the computer online; offline it says so.
TEST_F(Unattended, ThePillSaysReadyOnlyWhileOnline) {
  system.login_window = false;
  turn_on();
  sessions.host->status.set_ready("123456789");
  settings_frame();
  EXPECT_EQ(toolkit.count_of("Ready"), 1u);
  sessions.host->status.set_offline("Lost connection to the server");
  settings_frame();
  EXPECT_EQ(toolkit.count_of("Ready"), 0u);
  EXPECT_EQ(toolkit.count_of("Offline"), 2u);  // the header's pill and the card's
  EXPECT_FALSE(access_facts(*app).online);
}

// The server gave this computer another ID: the lasting password, set for the old one, opens it
// no longer. The window says so until access is set up again (or turned off).
TEST_F(Unattended, AChangedIdIsToldUntilAccessIsSetUpAgain) {
  turn_on();
  system.answer({Outcome::Kind::cancelled, {}});
  take_result();
  identity.save_kept_id("987654321");
  sessions.host->status.set_ready("987654321");
  const AccessFacts facts = access_facts(*app);
  EXPECT_EQ(facts.lost_id, "123456789");
  EXPECT_EQ(setup_state(facts), SetupState::NoPassword);
  EXPECT_EQ(id_changed_notice("123456789", std::string("987654321")),
            "This computer's ID changed from 123 456 789 to 987 654 321, so the lasting password set for the "
            "old ID no longer works. Set up access any time again to reach it with your own password.");
  settings_frame();
  EXPECT_EQ(toolkit.count_of("Turn off"), 1u);
  EXPECT_EQ(toolkit.count_of("Turn on"), 1u);

  turn_on("secret-2");
  EXPECT_FALSE(access_facts(*app).lost_id);
  EXPECT_TRUE(access_facts(*app).online);
}

// The ID changed after access was set up: the green "Password set." of that set-up goes when the
// warning that its password no longer works comes; a new set-up says its success again.
TEST_F(Unattended, TheSuccessOfASetUpGoesWhenTheIdChangesUnderIt) {
  system.login_window = false;  // no administrator step, so the success stays the last word
  turn_on();
  const SetupMessage set{"Password set. " + std::string(OPENS_AT_SIGN_IN_NOW), true};
  sessions.host->status.set_ready("123456789");
  settings_frame();
  EXPECT_EQ(app->setup_message, set);

  identity.save_kept_id("987654321");
  sessions.host->status.set_ready("987654321");
  settings_frame();
  EXPECT_EQ(toolkit.count_of("Turn off"), 1u);  // the warning's
  EXPECT_FALSE(app->setup_message);

  turn_on("secret-2");  // opening at sign-in is on already
  settings_frame();
  EXPECT_EQ(app->setup_message, (SetupMessage{"Password set.", true}));
}

// Home and Settings say alike why this computer is offline and what comes next: Settings where
// "Turn on" waits for the server, Home under "Offline". A host whose ID another copy took does not
// retry, and the window does not say that it does. Only while it connects does Settings just say
// that it waits.
TEST_F(Unattended, SettingsSaysWhyItIsOfflineInHomesWords) {
  app->server = "ws://nowhere.invalid:21080";
  const std::string unreachable = "Cannot reach the server: the name nowhere.invalid could not be found";
  const std::string taken = "This computer's ID was taken by another computer.";
  const struct {
    session::ServerLinkState::Offline offline;
    std::string_view next;
  } cases[] = {{{unreachable}, "Retrying automatically."}, {{taken, false}, STAYS_OFFLINE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offline.reason);
    const OfflineWords words = offline_words(app->server, c.offline);
    EXPECT_EQ(words.reason, c.offline.reason);
    EXPECT_EQ(words.next, c.next);
    sessions.host->status.set_offline(c.offline.reason, c.offline.retrying);
    for (const Page page : {Page::Settings, Page::Home}) {
      app->page = page;
      toolkit.frame(*app);
      EXPECT_EQ(toolkit.count_of(c.offline.reason), 1u) << static_cast<int>(page);
    }
  }
  sessions.host->status.set_connecting();
  settings_frame();
  EXPECT_EQ(toolkit.count_of(unreachable), 0u);
}

// Without a server the window does not try the built-in placeholder: hosting is Offline from the
// start, and Home and Settings say that no server is set and where to set one.
TEST_F(Pages, WithoutAServerNothingTriesThePlaceholderAndTheWindowSaysWhereToSetOne) {
  for (const auto& [server, set] :
       std::vector<std::pair<std::string, bool>>{{session::default_server_url(), false},
                                                 {" " + session::default_server_url() + "\n", false},
                                                 {"", false},
                                                 {" \t", false},
                                                 {"ws://127.0.0.1:9", true},
                                                 {"wss://signal.example.org", true}})
    EXPECT_EQ(session::server_set(server), set) << server;

  core::Runtime runtime(1, 1);
  session::HostConfig config;
  config.server = session::default_server_url();
  config.password = "abc234";
  const session::HostHandle hosting = runtime_starters(runtime).host(config);
  EXPECT_EQ(hosting.password(), "abc234");
  EXPECT_EQ(hosting.status().link, session::ServerLinkState::Offline{std::string(session::no_server_text)});
  EXPECT_TRUE(hosting.shared()->running.wait_idle(std::chrono::milliseconds(0)));  // no task runs
  const session::ViewerHandle viewing =
      runtime_starters(runtime).viewer(config.server, "123456789", "abc234", {}, [] {});
  const auto* ended = std::get_if<session::SessionState::Ended>(&viewing.shared->state);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text, std::string(session::no_server_text) + " " + std::string(NO_SERVER_NEXT));

  ASSERT_EQ(app->server, session::default_server_url());
  const OfflineWords words = offline_words(app->server, {"anything hosting said"});
  EXPECT_EQ(words.reason, session::no_server_text);
  EXPECT_EQ(words.next,
            "Set one in Settings under Server, or start the program with --server ADDRESS or with the "
            "environment variable TOVANEL_SERVER.");
  sessions.host->status.set_offline(std::string(session::no_server_text));
  for (const Page page : {Page::Home, Page::Settings}) {
    app->page = page;
    toolkit.frame(*app);
    EXPECT_EQ(toolkit.count_of(session::no_server_text), 1u) << static_cast<int>(page);
  }
}

TEST_F(Pages, ApplyRefusesWhatIsNotAServerAddressAndSavesNothing) {
  const std::string first = app->server;
  for (const std::string edit :
       {"localhost:28766", "http://127.0.0.1:1", "", "ws://", "ws://exa mple.org", "ws://host:0"}) {
    app->server_edit = edit;
    apply_server(*app);
    EXPECT_EQ(app->server, first) << edit;
    ASSERT_TRUE(app->server_error) << edit;
    EXPECT_TRUE(app->server_error->starts_with("Not saved. The address")) << *app->server_error;
  }
  EXPECT_EQ(*app->server_error, "Not saved. The address's port is not a number from 1 to 65535.");
  app->server_edit = "localhost:28766";
  apply_server(*app);
  EXPECT_EQ(*app->server_error, "Not saved. The address must start with ws:// or wss://.");
  EXPECT_EQ(sessions.host_configs.size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file));

  app->server_edit = "ws://localhost:28766";
  apply_server(*app);
  EXPECT_FALSE(app->server_error);
  EXPECT_EQ(load_settings(settings_file).server, "ws://localhost:28766");
}
