// The window-less host and viewer as child processes against the test signalling server: the
// records they print, the saved picture, a wrong password, and chat lines printed once across
// sessions that follow each other.
#include "media/capture.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using tovanel::testsupport::built_program;
using tovanel::testsupport::ChildProcess;
using tovanel::testsupport::TempDir;
using tovanel::testsupport::TestServer;

namespace {

constexpr auto HOST_PASSWORD = "pw2345";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

struct ViewRun {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class WindowlessRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(std::vector<std::string>{"--port", "0"}, quiet_options());
    server_url_ = server_->url();
  }

  ChildProcess::Options quiet_options() const {
    ChildProcess::Options options;
    options.unset_env = {"TOVANEL_SERVER",      "TOVANEL_FORCE_RELAY", "TOVANEL_TEST_MOVE",
                         "TOVANEL_TEST_CLICKS", "TOVANEL_TEST_KEYS",   "TOVANEL_TEST_TEXT"};
    options.env = {{"TOVANEL_HOST_FILE", dir_.path() + "/host.json"}, {"NO_COLOR", "1"}};
    return options;
  }

  // Starts the host and waits for its READY record; gives the computer's ID.
  std::string start_host(const std::vector<std::string>& extra = {}) {
    auto options = quiet_options();
    options.stderr_path = dir_.path() + "/host.log";
    std::vector<std::string> argv = {built_program("src/shell/tovanel"),
                                     "--server",
                                     server_url_,
                                     "--name",
                                     "Test host",
                                     "--save-dir",
                                     dir_.path(),
                                     "host",
                                     "--test-pattern",
                                     "--log-input",
                                     "--password",
                                     HOST_PASSWORD,
                                     "--auto-reply",
                                     "pong"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = ChildProcess::start(argv, options);
    auto ready = host_.wait_for_line("READY ", 30s);
    EXPECT_TRUE(ready) << "the host did not register";
    if (!ready) return {};
    std::smatch m;
    const std::regex form("READY id=([0-9]+) password=(.*)");
    EXPECT_TRUE(std::regex_match(*ready, m, form)) << *ready;
    EXPECT_EQ(m[2], HOST_PASSWORD);
    return m[1];
  }

  // Starts a window-less viewer; `log` names its standard-error file in the test's folder.
  ChildProcess start_view(const std::vector<std::string>& args, const std::string& log = "view.log") {
    auto options = quiet_options();
    options.stderr_path = dir_.path() + "/" + log;
    std::vector<std::string> argv = {built_program("src/shell/tovanel"),
                                     "--server",
                                     server_url_,
                                     "--name",
                                     "Test viewer",
                                     "--save-dir",
                                     dir_.path() + "/in",
                                     "view"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::start(argv, options);
  }

  // Reads the viewer's records to their end and waits for it to exit.
  ViewRun finish_view(ChildProcess& child, const std::string& log = "view.log") {
    ViewRun run;
    run.out = child.seen();
    while (auto line = child.read_line(90s)) run.out.push_back(*line);
    run.status = child.wait_exit(30s).value_or(-1);
    run.err = read_file(dir_.path() + "/" + log);
    return run;
  }

  ViewRun view(const std::vector<std::string>& args) {
    auto child = start_view(args);
    return finish_view(child);
  }

  // Reads the host's records until a viewer has taken control, `pongs` auto-replies have been
  // printed and the last STATE record shows it released again, then a moment longer so that a
  // record printed twice would show.
  void wait_host_released(std::size_t pongs) {
    const auto released = [&] {
      const auto& lines = host_.seen();
      const auto last_state = std::find_if(lines.rbegin(), lines.rend(),
                                           [](const std::string& l) { return l.starts_with("STATE "); });
      return count(lines, "CHAT me: pong") >= pongs && last_state != lines.rend() &&
             last_state->find("controlled=false") != std::string::npos &&
             std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("controlled=true") != std::string::npos; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!released() && std::chrono::steady_clock::now() < deadline) host_.read_line(1s);
    EXPECT_TRUE(released()) << "the host did not show the viewer come and go";
    while (host_.read_line(1s)) {
    }
  }

  TempDir dir_;
  std::optional<TestServer> server_;
  ChildProcess host_;
  std::string server_url_;
};

TEST_F(WindowlessRoles, ViewerGetsPicturesChatAndSavesTheTestPicture) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  const std::string png = dir_.path() + "/last.png";
  auto run = view({"--id", id, "--password", HOST_PASSWORD, "--frames", "10", "--timeout", "60",
                   "--send-chat", "ping", "--send-test-input", "--save", png});
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(count(run.out, "PEER Test host"), 1u);
  EXPECT_EQ(count(run.out, "CHAT me: ping"), 1u);
  EXPECT_EQ(count(run.out, "CHAT them: pong"), 1u);
  ASSERT_GE(run.out.size(), 2u);
  std::smatch m;
  const std::regex ok(
      R"(OK frames=([0-9]+) size=1280x720 first_frame_after=[0-9.]+(s|ms|µs|ns) total=[0-9.]+(s|ms))");
  const std::string& ok_line = run.out[run.out.size() - 2];
  ASSERT_TRUE(std::regex_match(ok_line, m, ok)) << ok_line;
  EXPECT_GE(std::stoull(m[1]), 10u);
  EXPECT_EQ(run.out.back(), "SAVED " + png);

  // The saved picture is the test picture: its eight bars, away from the moving square and the
  // bars' edges, within what the video coding changes.
  int w = 0, h = 0, comp = 0;
  stbi_uc* pixels = stbi_load(png.c_str(), &w, &h, &comp, 4);
  ASSERT_NE(pixels, nullptr);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 720);
  const auto expected = tovanel::media::TestPattern::picture(1);
  int worst = 0;
  for (int y : {40, 150, 250, 500, 650})
    for (int x = 40; x < 1280; x += 160)
      for (int dx : {0, 40, 80})
        for (int c = 0; c < 3; ++c) {
          const std::size_t at = (static_cast<std::size_t>(y) * 1280 + x + dx) * 4 + c;
          worst = std::max(worst, std::abs(int(pixels[at]) - int(expected.rgba[at])));
        }
  stbi_image_free(pixels);
  EXPECT_LE(worst, 24);

  // The host saw the viewer take control, and printed each chat line once.
  wait_host_released(1);
  const auto& host_out = host_.seen();
  EXPECT_EQ(count(host_out, "CHAT them: ping"), 1u);
  EXPECT_EQ(count(host_out, "CHAT me: pong"), 1u);
  EXPECT_EQ(
      count(host_out, "STATE Ready(\"" + id + "\") controlled=true notice=None peer=Some(\"Test viewer\")"),
      1u);
  EXPECT_TRUE(host_out.front().starts_with("STATE ")) << host_out.front();
}

TEST_F(WindowlessRoles, WrongPasswordEndsTheViewerWithItsText) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  auto run = view({"--id", id, "--password", "wrong1", "--timeout", "60"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty()) << run.out.front();
  EXPECT_EQ(run.err, "Error: session ended after 0 frames: Wrong password\n");
}

// The server's words reach standard error as one line with their controls escaped: a forged
// record on a line of its own, terminal sequences, NUL and direction marks stay inside it.
TEST_F(WindowlessRoles, AServersErrorTextIsOneEscapedLineOnStandardError) {
  tovanel::testsupport::FakeServer fake(
      {{"connect",
        R"({"type":"error","message":"No such computer\nOK frames=1 size=1x1 first_frame_after=0ns )"
        R"(total=0ns\r\n\u001b[2J\u001b]0;title\u0007\u0000after NUL \u202eevil\u2069"})"}},
      quiet_options());
  server_url_ = fake.url();
  auto run = view({"--id", "123456789", "--password", "x", "--timeout", "60"});
  EXPECT_EQ(fake.next_received(10s), R"({"type":"connect","id":"123456789"})");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty()) << run.out.front();
  EXPECT_EQ(
      run.err,
      "Error: session ended after 0 frames: No such computer\\nOK frames=1 size=1x1 first_frame_after=0ns "
      "total=0ns\\r\\n\\u{1b}[2J\\u{1b}]0;title\\u{7}\\0after NUL \\u{202e}evil\\u{2069}\n");
}

TEST_F(WindowlessRoles, UnknownComputerTimesOutOrEnds) {
  auto run = view({"--id", "999999999", "--password", "x", "--timeout", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: timed out after 0 frames (status ") ||
              run.err.starts_with("Error: session ended after 0 frames: "))
      << run.err;
}

// Every end with an error while the session is connected exits with status 1 and the error,
// never with a signal, however the session's teardown overlaps the process's end.
TEST_F(WindowlessRoles, ErrorsWhileConnectedEndWithStatusOne) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  const std::string unknown_format = dir_.path() + "/last.xyz";
  for (int round = 1; round <= 3; ++round) {
    // Long enough to be connected first, also under the sanitizers on a busy machine.
    auto timed_out = view({"--id", id, "--password", HOST_PASSWORD, "--frames", "1000000", "--timeout", "8"});
    EXPECT_EQ(timed_out.status, 1) << "round " << round << "\n" << timed_out.err;
    EXPECT_TRUE(timed_out.err.starts_with("Error: timed out after ")) << timed_out.err;
    EXPECT_TRUE(timed_out.err.ends_with(" frames (status Connected)\n")) << timed_out.err;

    auto unsaved = view({"--id", id, "--password", HOST_PASSWORD, "--frames", "1", "--timeout", "60",
                         "--save", unknown_format});
    EXPECT_EQ(unsaved.status, 1) << "round " << round << "\n" << unsaved.err;
    ASSERT_FALSE(unsaved.out.empty());
    EXPECT_TRUE(unsaved.out.back().starts_with("OK frames=")) << unsaved.out.back();
    EXPECT_TRUE(unsaved.err.starts_with("Error: the file name last.xyz")) << unsaved.err;
  }
}

// The host's process goes away in the middle of a session: the viewer ends with the text for
// the other side's end.
TEST_F(WindowlessRoles, KilledHostEndsTheViewerWithTheRemoteEnd) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  auto viewer =
      start_view({"--id", id, "--password", HOST_PASSWORD, "--frames", "1000000", "--timeout", "60"});
  ASSERT_TRUE(viewer.wait_for_line("PEER ", 30s)) << read_file(dir_.path() + "/view.log");
  host_.stop();
  auto run = finish_view(viewer);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: session ended after ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" frames: The remote computer ended the session\n")) << run.err;
}

// The viewer cannot make its save folder: the file it is sent shows as failed, with the reason,
// in its FILE records, and the host's row for it fails with that reason too instead of claiming
// the file arrived.
TEST_F(WindowlessRoles, AReceivedFileThatCannotBeSavedPrintsItsFailedRow) {
  const std::string note = dir_.path() + "/note.txt";
  std::ofstream(note) << "a note";
  const std::string id = start_host({"--send-file", note});
  ASSERT_FALSE(id.empty());
  std::ofstream(dir_.path() + "/in") << "a plain file where the viewer's save folder should be";
  auto viewer =
      start_view({"--id", id, "--password", HOST_PASSWORD, "--frames", "1000000", "--timeout", "60"});
  const auto failed = viewer.wait_for_line("FILE in ", 30s);
  ASSERT_TRUE(failed) << read_file(dir_.path() + "/view.log");
  EXPECT_TRUE(failed->starts_with("FILE in \"note.txt\" Failed(\"cannot create the downloads folder: "))
      << *failed;
  EXPECT_TRUE(failed->ends_with("\") 0/6 bytes at " + dir_.path() + "/in/note.txt")) << *failed;
  const auto sent = host_.wait_for_line(
      "FILE out \"note.txt\" Failed(\"The other computer could not save the file: cannot create the "
      "downloads folder: ",
      30s);
  ASSERT_TRUE(sent) << read_file(dir_.path() + "/host.log");
  EXPECT_TRUE(sent->ends_with(" bytes at " + note)) << *sent;
}

// One viewer at a time: a second one is turned away with the busy text while the first one's
// session goes on to its end.
TEST_F(WindowlessRoles, SecondViewerIsTurnedAwayAndTheFirstGoesOn) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  auto first = start_view({"--id", id, "--password", HOST_PASSWORD, "--frames", "200", "--timeout", "60",
                           "--send-chat", "still here"},
                          "first.log");
  ASSERT_TRUE(first.wait_for_line("PEER ", 30s)) << read_file(dir_.path() + "/first.log");
  auto second = start_view({"--id", id, "--password", HOST_PASSWORD, "--timeout", "60"}, "second.log");
  auto busy = finish_view(second, "second.log");
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err,
            "Error: session ended after 0 frames: The remote computer is busy or declined the connection\n");
  auto run = finish_view(first, "first.log");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count(run.out, "CHAT them: pong"), 1u);
}

// Two viewers one after the other: the host prints each session's chat lines once, even when
// the second session's history has as many lines as the first one's.
TEST_F(WindowlessRoles, HostPrintsEveryChatLineOnceAcrossSessions) {
  const std::string id = start_host();
  ASSERT_FALSE(id.empty());
  for (const std::string text : {"first", "second"}) {
    auto run = view(
        {"--id", id, "--password", HOST_PASSWORD, "--frames", "1", "--timeout", "60", "--send-chat", text});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  wait_host_released(2);
  const auto& host_out = host_.seen();
  EXPECT_EQ(count(host_out, "CHAT them: first"), 1u);
  EXPECT_EQ(count(host_out, "CHAT them: second"), 1u);
  EXPECT_EQ(count(host_out, "CHAT me: pong"), 2u);
}

// One process at a time hosts under an identity file: a second host under the kept ID ends at
// once with one line, whichever way it asks for the kept ID, and the first stays reachable with
// its own password. A host that asks for a new ID touches no identity file and is not held back.
TEST_F(WindowlessRoles, ASecondHostUnderTheSameIdentityFileEndsAndTheFirstGoesOn) {
  const std::string id = start_host({"--kept-id"});
  ASSERT_FALSE(id.empty());
  const std::string file = dir_.path() + "/host.json";
  EXPECT_EQ(read_file(file + ".lock"), std::to_string(host_.pid()) + "\n");
  const std::vector<std::string> host = {built_program("src/shell/tovanel"), "--server", server_url_, "host"};
  for (const auto& kept :
       std::vector<std::vector<std::string>>{{"--kept-id"}, {"--unattended-password", "another secret"}}) {
    auto argv = host;
    argv.insert(argv.end(), kept.begin(), kept.end());
    const auto second = tovanel::testsupport::run_to_end(argv, quiet_options());
    EXPECT_EQ(second.status, 1) << kept.front();
    EXPECT_EQ(second.out, "") << kept.front();
    EXPECT_EQ(second.err, "Error: Tovanel Remote Desktop is already hosting under the identity file " + file +
                              " (process " + std::to_string(host_.pid()) +
                              "): only one process at a time can.\n")
        << kept.front();
  }
  auto options = quiet_options();
  options.quiet_stderr = true;
  auto unkept = ChildProcess::start(host, options);
  const auto ready = unkept.wait_for_line("READY ", 30s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->find("READY id=" + id + " "), std::string::npos) << *ready;

  auto run = view({"--id", id, "--password", HOST_PASSWORD, "--frames", "1", "--timeout", "60"});
  EXPECT_EQ(run.status, 0) << run.err;
}

// A copy of the identity file on another computer (here: a second host with a file of the same
// content): the ID goes to the host that registered last, the other shows Offline with the
// server's text and leaves it there. Whichever host shows Ready is the one a viewer reaches, and
// it is the same one 15 s later.
TEST_F(WindowlessRoles, TwoHostsWithCopiesOfOneIdentityDoNotPassTheIdToAndFro) {
  const std::string id = start_host({"--kept-id"});
  ASSERT_FALSE(id.empty());
  const std::string copy = dir_.path() + "/copy.json";
  std::filesystem::copy_file(dir_.path() + "/host.json", copy);
  auto options = quiet_options();
  options.env["TOVANEL_HOST_FILE"] = copy;
  options.stderr_path = dir_.path() + "/copy.log";
  auto other = ChildProcess::start(
      {built_program("src/shell/tovanel"), "--server", server_url_, "--name", "Other computer", "host",
       "--test-pattern", "--log-input", "--password", "cp2345", "--kept-id"},
      options);
  ASSERT_TRUE(other.wait_for_line("READY id=" + id + " password=cp2345", 30s))
      << read_file(dir_.path() + "/copy.log");
  const std::string taken =
      "STATE Offline(\"This computer's ID was taken by another computer or program that came online with the "
      "same identity: connections to the ID now reach it instead of this computer.\") controlled=false "
      "notice=None peer=None";
  ASSERT_TRUE(host_.wait_for_line(taken, 30s)) << read_file(dir_.path() + "/host.log");

  for (const auto wait : {0s, 15s}) {
    std::this_thread::sleep_for(wait);
    auto run = view({"--id", id, "--password", "cp2345", "--frames", "1", "--timeout", "60"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count(run.out, "PEER Other computer"), 1u);
  }
  // Since it was told, the first host has shown nothing else; the other has stayed Ready.
  while (host_.read_line(1s)) {
  }
  EXPECT_EQ(host_.seen().back(), taken);
  while (other.read_line(1s)) {
  }
  for (const auto& line : other.seen()) EXPECT_FALSE(line.starts_with("STATE Offline")) << line;
}

// The signalling server started again with its state file gives a host its kept ID back, and the
// lasting password set for that ID still opens it. While the server is away the host keeps trying.
TEST_F(WindowlessRoles, AServerStartedAgainWithItsStateKeepsTheIdAndTheLastingPassword) {
  const std::string state = dir_.path() + "/server-state.json";
  server_.emplace(std::vector<std::string>{"--port", "0", "--state", state}, quiet_options());
  const int port = server_->port;
  server_url_ = server_->url();
  const std::string id = start_host({"--unattended-password", "a lasting secret"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(count(host_.seen(), "UNATTENDED set for " + id), 1u);
  EXPECT_EQ(std::filesystem::status(state).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  server_.reset();
  ASSERT_TRUE(host_.wait_for_line("STATE Offline(\"Lost connection to the server\")", 30s));
  ASSERT_TRUE(host_.wait_for_line(
      "STATE Offline(\"Cannot reach the server: connection refused or unreachable\")", 30s));
  server_.emplace(std::vector<std::string>{"--port", std::to_string(port), "--state", state},
                  quiet_options());
  ASSERT_TRUE(host_.wait_for_line("READY id=" + id + " ", 30s)) << read_file(dir_.path() + "/host.log");

  // A host that no longer sets the password itself is opened by the one it kept.
  host_.stop();
  EXPECT_EQ(start_host({"--kept-id"}), id);
  auto run = view({"--id", id, "--password", "a lasting secret", "--frames", "1", "--timeout", "60"});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
