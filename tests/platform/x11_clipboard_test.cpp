// The X11 clipboard handle against a private Xvfb and xclip as the other application.

#include <gtest/gtest.h>

#include "platform/pasteboard.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"

#include <chrono>
#include <fstream>
#include <thread>

using namespace tovanel;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

class X11Clipboard : public ::testing::Test {
 protected:
  // open_pasteboard() takes no display, so the private server has to be selected first. A failed
  // ASSERT here makes gtest skip the test body, so the bodies use board_ without a null check.
  void SetUp() override {
    xvfb_.use_in_this_process();
    auto board = platform::open_pasteboard();
    ASSERT_TRUE(board) << board.error().to_string();
    board_ = std::move(*board);
  }

  // What `xclip -o` reads from the clipboard.
  std::string xclip_read() {
    std::string path = dir_.path() + "/out";
    xvfb_.run("xclip -o -selection clipboard > " + path + " 2>/dev/null");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // xclip takes the clipboard with this text and stays as its owner until stopped.
  ChildProcess xclip_own(const std::string& text) {
    std::string path = dir_.path() + "/in";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before xclip opens it.
    std::ofstream(path, std::ios::binary) << text;
    ChildProcess::Options o;
    o.env = xvfb_.env();
    o.capture_stdout = false;
    o.quiet_stderr = true;
    // With -quiet xclip stays in the foreground, so this child is itself the clipboard owner and
    // stopping it ends the ownership. Without it xclip forks and the copy would live on.
    return ChildProcess::start({"xclip", "-quiet", "-selection", "clipboard", "-i", path}, o);
  }

  bool wait_count_above(std::int64_t n) {
    // Polls for about 5 s (500 times 10 ms) and then asks once more, so a timeout gives false.
    for (int i = 0; i < 500 && board_->change_count() <= n; ++i) std::this_thread::sleep_for(10ms);
    return board_->change_count() > n;
  }

  // Members are destroyed in reverse order: the handle goes first, while its X server is still
  // running.
  testsupport::XvfbServer xvfb_;
  testsupport::TempDir dir_;
  std::unique_ptr<platform::Pasteboard> board_;
};

TEST_F(X11Clipboard, OurTextIsReadByOtherApplicationsAndCountedAtOnce) {
  EXPECT_FALSE(board_->get_text()) << "a fresh display has no clipboard owner";
  auto before = board_->change_count();
  ASSERT_TRUE(board_->set_text("h\xC3\xA9llo \xE2\x82\xAC"));
  EXPECT_EQ(board_->change_count(), before + 1);
  EXPECT_EQ(xclip_read(), "h\xC3\xA9llo \xE2\x82\xAC");
  auto mine = board_->get_text();
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, "h\xC3\xA9llo \xE2\x82\xAC");
  // Latin-1 only clients get STRING.
  std::string path = dir_.path() + "/latin1";
  xvfb_.run("xclip -o -selection clipboard -t STRING > " + path);
  std::ifstream in(path, std::ios::binary);
  // STRING is Latin-1: é becomes the single byte E9, and €, which Latin-1 lacks, is expected as a
  // question mark.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "h\xE9llo ?");
}

TEST_F(X11Clipboard, OtherApplicationsTextIsReadAndItsChangeCounted) {
  auto before = board_->change_count();
  auto owner = xclip_own("from xclip \xE2\x9C\x93");
  ASSERT_TRUE(wait_count_above(before));
  auto text = board_->get_text();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "from xclip \xE2\x9C\x93");

  // The owner leaving empties the clipboard, which is a change too.
  auto owned = board_->change_count();
  owner.stop();
  ASSERT_TRUE(wait_count_above(owned));
  EXPECT_FALSE(board_->get_text());
}

TEST_F(X11Clipboard, LargeTextsTravelInChunksBothWays) {
  std::string big;
  // Numbered lines make a lost, repeated or swapped chunk visible. A line is 12 bytes plus its
  // digits, so the loop ends after 88889 lines at 1500003 bytes.
  for (int i = 0; big.size() < 1500000; ++i) big += "line " + std::to_string(i) + " \xC3\xA4\xE2\x82\xAC\n";
  ASSERT_TRUE(board_->set_text(big));
  EXPECT_EQ(xclip_read(), big);

  std::string other = big + "and more";
  auto before = board_->change_count();
  auto owner = xclip_own(other);
  ASSERT_TRUE(wait_count_above(before));
  auto text = board_->get_text();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->size(), other.size());
  // Compared as a bool, so a failure does not print megabytes of text.
  EXPECT_TRUE(*text == other);
}

TEST_F(X11Clipboard, TextOutlivesTheHandleThatWroteIt) {
  auto second = platform::open_pasteboard();
  ASSERT_TRUE(second);
  auto before = board_->change_count();
  ASSERT_TRUE((*second)->set_text("from the other handle"));
  EXPECT_GT(board_->change_count(), before);
  // Destroys the second handle itself, not just its text.
  second->reset();
  auto text = board_->get_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "from the other handle");
  board_.reset();
  EXPECT_EQ(xclip_read(), "from the other handle");
}

}  // namespace
