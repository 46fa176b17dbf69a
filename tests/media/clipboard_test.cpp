// Clipboard sync between this computer's clipboard and the session, with an in-memory
// clipboard for the logic and a private Xvfb with xclip for the real one.

#include <gtest/gtest.h>

#include "fake_pasteboard.hpp"
#include "log_capture.hpp"
#include "media/clipboard.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace tovanel;
using namespace tovanel::media;
using namespace std::chrono_literals;
using testsupport::FakeClipboard;

namespace {

// A sync thread on a fake clipboard, with the session's outgoing queue.
struct Sync {
  explicit Sync(std::optional<std::string> initial = std::nullopt) {
    clip->text = std::move(initial);
    auto [out_tx, out_rx] = core::make_queue<std::string>();
    outgoing = std::move(out_rx);
    auto clip_for_thread = clip;
    auto started = spawn_clipboard_thread(false, std::move(out_tx), [clip_for_thread] {
      return core::Result<std::unique_ptr<platform::Pasteboard>>(
          std::make_unique<testsupport::FakePasteboard>(clip_for_thread));
    });
    EXPECT_TRUE(started && *started);
    remote = std::move(**started);
  }

  // The next text the thread sends, or none within `wait`.
  std::optional<std::string> sent(std::chrono::milliseconds wait = 2s) {
    std::string text;
    if (outgoing.receive_for(wait, text) == ClipboardReceiver::Wait::item) return text;
    return std::nullopt;
  }
  // Long enough for the thread to look at the change count at least twice.
  static constexpr auto quiet = 2 * CLIPBOARD_POLL_INTERVAL + 200ms;

  bool wait_for_clip(const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      if (clip->read() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  ClipboardReceiver outgoing;
  std::optional<ClipboardSender> remote;
};

TEST(ClipboardSync, LocalCopiesAreSentOnceAndTheStartingTextNever) {
  Sync s("there before the session");
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  s.clip->copy("first");
  EXPECT_EQ(s.sent(), "first");
  s.clip->copy("first");  // the same text copied again
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  s.clip->copy(std::nullopt);  // a picture: the count changes, nothing is sent
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  s.clip->copy("");
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  s.clip->copy("second");
  EXPECT_EQ(s.sent(), "second");
}

TEST(ClipboardSync, SizeLimitIsFortyThousandBytesBothWays) {
  testsupport::LogCapture log;
  Sync s;
  std::string limit(MAX_CLIPBOARD_BYTES, 'x');
  std::string over(MAX_CLIPBOARD_BYTES + 1, 'y');
  s.clip->copy(over);
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  s.clip->copy(limit);
  EXPECT_EQ(s.sent(), limit);

  deliver_remote_clipboard(s.remote, over);
  deliver_remote_clipboard(s.remote, std::string(MAX_CLIPBOARD_BYTES, 'z'));
  EXPECT_TRUE(s.wait_for_clip(std::string(MAX_CLIPBOARD_BYTES, 'z')));
  EXPECT_EQ(s.clip->set_calls(), 1);
  EXPECT_EQ(log.text().find("yyy"), std::string::npos);
}

TEST(ClipboardSync, RemoteTextIsWrittenAndNotEchoed) {
  Sync s("local");
  deliver_remote_clipboard(s.remote, "from the other side");
  EXPECT_TRUE(s.wait_for_clip("from the other side"));
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
  // The same text again is not written again.
  deliver_remote_clipboard(s.remote, "from the other side");
  std::this_thread::sleep_for(Sync::quiet);
  EXPECT_EQ(s.clip->set_calls(), 1);
  // An empty text empties the clipboard.
  deliver_remote_clipboard(s.remote, "");
  EXPECT_TRUE(s.wait_for_clip(""));
  // A local copy of the text that came from the other side is not sent back either.
  s.clip->copy("");
  EXPECT_EQ(s.sent(Sync::quiet), std::nullopt);
}

TEST(ClipboardSync, FailedWriteStillCountsAsTheLastText) {
  testsupport::LogCapture log;
  Sync s;
  s.clip->fail_sets = true;
  deliver_remote_clipboard(s.remote, "secret text");
  deliver_remote_clipboard(s.remote, "secret text");
  std::this_thread::sleep_for(Sync::quiet);
  EXPECT_EQ(s.clip->set_calls(), 1);
  EXPECT_EQ(log.count("could not set clipboard: the fake refuses"), 1u);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST(ClipboardSync, OffSwitchLogsTheLengthNotTheText) {
  testsupport::LogCapture log;
  auto [out_tx, out_rx] = core::make_queue<std::string>();
  auto started = spawn_clipboard_thread(true, std::move(out_tx));
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_TRUE(out_rx.is_closed());
  deliver_remote_clipboard(*started, "password123");
  EXPECT_EQ(log.count("clipboard from remote (not applied): 11 bytes"), 1u) << log.text();
  EXPECT_EQ(log.text().find("password123"), std::string::npos);
}

TEST(ClipboardSync, UnavailableClipboardEndsTheThread) {
  testsupport::LogCapture log;
  auto [out_tx, out_rx] = core::make_queue<std::string>();
  auto started = spawn_clipboard_thread(false, std::move(out_tx), [] {
    return core::Result<std::unique_ptr<platform::Pasteboard>>(core::Error("no pasteboard here"));
  });
  ASSERT_TRUE(started && *started);
  std::string text;
  EXPECT_EQ(out_rx.receive_for(2s, text), ClipboardReceiver::Wait::closed);
  EXPECT_EQ(log.count("clipboard sync unavailable: no pasteboard here"), 1u);
  // Texts then fall into the closed queue.
  deliver_remote_clipboard(*started, "lost");
}

class X11ClipboardSync : public ::testing::Test {
 protected:
  void SetUp() override { xvfb_.use_in_this_process(); }

  std::string xclip_read() {
    std::string path = dir_.path() + "/out";
    xvfb_.run("xclip -o -selection clipboard > " + path + " 2>/dev/null");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // xclip owns the clipboard with this text until it is stopped.
  testsupport::ChildProcess xclip_own(const std::string& text) {
    std::string path = dir_.path() + "/in";
    std::ofstream(path, std::ios::binary) << text;
    testsupport::ChildProcess::Options o;
    o.env = xvfb_.env();
    o.capture_stdout = false;
    o.quiet_stderr = true;
    return testsupport::ChildProcess::start({"xclip", "-quiet", "-selection", "clipboard", "-i", path}, o);
  }

  testsupport::XvfbServer xvfb_;
  testsupport::TempDir dir_;
};

TEST_F(X11ClipboardSync, ChangesSeenOnceAndOwnWritesNotEchoed) {
  auto [out_tx, out_rx] = core::make_queue<std::string>();
  auto started = spawn_clipboard_thread(false, std::move(out_tx));
  ASSERT_TRUE(started && *started);
  std::this_thread::sleep_for(300ms);  // let the thread take its starting state

  auto owner = xclip_own("copied in another application \xE2\x9C\x93");
  std::string text;
  ASSERT_EQ(out_rx.receive_for(3s, text), ClipboardReceiver::Wait::item);
  EXPECT_EQ(text, "copied in another application \xE2\x9C\x93");
  EXPECT_EQ(out_rx.receive_for(Sync::quiet, text), ClipboardReceiver::Wait::timeout)
      << "seen twice: " << text;

  deliver_remote_clipboard(*started, "from the viewer \xC3\xA9");
  for (int i = 0; i < 300 && xclip_read() != "from the viewer \xC3\xA9"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(xclip_read(), "from the viewer \xC3\xA9");
  EXPECT_EQ(out_rx.receive_for(Sync::quiet, text), ClipboardReceiver::Wait::timeout) << "echoed: " << text;
  owner.stop();

  // The window's own access shares the clipboard; its write is a local change for the thread.
  EXPECT_EQ(get_clipboard_text(), "from the viewer \xC3\xA9");
  EXPECT_TRUE(set_clipboard_text("copied with the Copy button"));
  EXPECT_EQ(xclip_read(), "copied with the Copy button");
  ASSERT_EQ(out_rx.receive_for(3s, text), ClipboardReceiver::Wait::item);
  EXPECT_EQ(text, "copied with the Copy button");

  // The session ends; what it wrote stays on the clipboard.
  started->reset();
  EXPECT_EQ(out_rx.receive_for(3s, text), ClipboardReceiver::Wait::closed);
  EXPECT_EQ(xclip_read(), "copied with the Copy button");
}

TEST(SharedClipboard, WithoutDisplayTheWindowGetsNothing) {
  testsupport::LogCapture log;
  unsetenv("DISPLAY");
  EXPECT_FALSE(set_clipboard_text("x"));
  EXPECT_EQ(get_clipboard_text(), std::nullopt);
  EXPECT_EQ(log.count("clipboard unavailable: cannot reach the X11 clipboard"), 2u) << log.text();
}

TEST_F(X11ClipboardSync, WindowReadsOtherApplicationsTextAndNothingForEmpty) {
  testsupport::LogCapture log;
  EXPECT_EQ(get_clipboard_text(), std::nullopt);  // nobody owns the clipboard
  auto owner = xclip_own("pasted");
  for (int i = 0; i < 300 && !get_clipboard_text(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(get_clipboard_text(), "pasted");
  owner.stop();
  auto empty = xclip_own("");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get_clipboard_text(), std::nullopt);
}

// The window's Copy and Paste go on working after the X server they used has gone: the handle
// whose connection broke is made afresh, on the display in use now.
TEST(SharedClipboard, RecoversFromALostConnection) {
  {
    testsupport::XvfbServer first;
    first.use_in_this_process();
    EXPECT_TRUE(set_clipboard_text("on the first display"));
    EXPECT_EQ(get_clipboard_text(), "on the first display");
  }
  testsupport::XvfbServer second;
  second.use_in_this_process();
  EXPECT_TRUE(set_clipboard_text("on the second display"));
  EXPECT_EQ(get_clipboard_text(), "on the second display");
}

}  // namespace
