// The viewer's pure pieces: end texts, the state's debug form, the frame slot and the
// shared-state updates from the host's messages.

#include "session/viewer/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tovanel;
using namespace tovanel::session;

namespace {

// The callback holds `repaints` by reference, so the counter has to outlive the context and every
// copy of its callback; the tests declare it first for that reason.
ViewerContext make_context(std::atomic<int>& repaints) {
  ViewerContext c;
  c.shared = std::make_shared<ViewerShared>();
  c.repaint = [&repaints] { ++repaints; };
  c.transfers = std::make_shared<media::TransferProgress>();
  c.transfers_enabled = media::make_transfers_enabled();
  return c;
}

TEST(ViewerShared, EndTextsAreTheTextOrTheErrorChain) {
  EXPECT_EQ(end_text(EndResult(std::string("Disconnected"))), "Disconnected");
  // Context added to an error goes in front of the cause, joined by a colon and a blank.
  EXPECT_EQ(end_text(EndResult(core::Error("timed out").context("Cannot reach the server"))),
            "Cannot reach the server: timed out");
  EXPECT_EQ(end_text(EndResult(core::Error("No computer with this ID is online"))),
            "No computer with this ID is online");
}

TEST(ViewerShared, StartValuesAndDebugForm) {
  ViewerShared s;
  EXPECT_EQ(describe(s.state), "Connecting");
  EXPECT_EQ(s.frame, nullptr);
  EXPECT_EQ(s.frame_seq, 0u);
  EXPECT_FALSE(s.peer);
  EXPECT_FALSE(s.notice);
  EXPECT_TRUE(s.displays.empty());
  EXPECT_FALSE(s.mute->load());
  EXPECT_EQ(describe(SessionState::Authenticating{}), "Authenticating");
  EXPECT_EQ(describe(SessionState::Connected{}), "Connected");
  EXPECT_EQ(describe(SessionState::Ended{"Wrong password"}), R"(Ended("Wrong password"))");
  // Quotes inside the text come out escaped in the debug form, so the end of the text stays
  // recognisable.
  EXPECT_EQ(describe(SessionState::Ended{R"(say "hi")"}), R"(Ended("say \"hi\""))");
  EXPECT_EQ(SessionState(SessionState::Ended{"x"}).end_text(), "x");
  EXPECT_FALSE(SessionState(SessionState::Connected{}).end_text());
}

TEST(ViewerShared, RecordReplacesTheStateAndRepaintsAfterUnlocking) {
  std::atomic<int> repaints{0};
  auto c = make_context(repaints);
  c.repaint = [&] {
    // The lock must be free while the callback runs.
    std::unique_lock lock(c.shared->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    ++repaints;
  };
  c.record(SessionState::Authenticating{});
  c.record(SessionState::Ended{"Session ended"});
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(c.shared->state, SessionState(SessionState::Ended{"Session ended"}));
}

TEST(ViewerShared, FrameSlotCountsEveryPictureAndKeepsTheNewest) {
  ViewerShared s;
  std::atomic<int> repaints{0};
  Repaint repaint = [&] { ++repaints; };
  // Four bytes a pixel: 1920 * 1080 * 4 = 8,294,400, the size checked below.
  publish_frame(s, repaint, RemoteFrame{std::vector<std::uint8_t>(1920u * 1080u * 4u, 1), 1920, 1080});
  EXPECT_EQ(s.frame_seq, 1u);
  ASSERT_TRUE(s.frame);
  EXPECT_EQ(s.frame->rgba.size(), 8'294'400u);
  auto held = s.frame;  // a reader still drawing the first picture keeps it
  std::thread writer([&] {
    // The first picture took count 1, so the picture with width i is the one that raises the count
    // to i. That lets the reader check the pair without knowing how far the writer has got.
    for (std::uint32_t i = 2; i <= 50; ++i) publish_frame(s, repaint, RemoteFrame{{}, i, 1});
  });
  std::uint64_t last = 0;
  // The reader may miss pictures while the writer runs ahead, so the count may jump but must not
  // go back. The loop ends because 1 + 49 pictures bring the count to exactly 50.
  while (last < 50) {
    auto lock = s.lock();
    EXPECT_GE(s.frame_seq, last);
    last = s.frame_seq;
    // The picture with count 1 is 1920 wide and does not follow the width rule, so it is left out.
    if (s.frame_seq > 1) {
      EXPECT_EQ(s.frame->width, s.frame_seq);  // frame and count belong together
    }
  }
  // Joining before the repaints are counted makes sure that the writer's last call has returned,
  // its callback included.
  writer.join();
  EXPECT_EQ(repaints, 50);
  // The slot has moved on to a picture 50 wide, yet the held one is unchanged: publishing puts a
  // new picture in the slot and does not write into the old one.
  EXPECT_EQ(held->width, 1920u);
}

// No picture of the host shows before it has proved the password: the newest one decoded until
// then shows once the session is connected, and none if it ends first.
TEST(ViewerShared, PicturesWaitForTheConnectedSession) {
  for (const bool connects : {true, false}) {
    SCOPED_TRACE(connects ? "connects" : "ends first");
    std::atomic<int> repaints{0};
    auto c = make_context(repaints);
    c.record(SessionState::Authenticating{});
    deliver_frame(*c.shared, c.repaint, RemoteFrame{{}, 1, 1});
    // The second early picture replaces the first in the held slot; neither raises the count,
    // which readers use to notice a new picture.
    deliver_frame(*c.shared, c.repaint, RemoteFrame{{}, 2, 1});
    EXPECT_EQ(c.shared->frame_seq, 0u);
    EXPECT_FALSE(c.shared->frame);
    // Either state empties the held slot: Connected publishes its picture, Ended drops it.
    c.record(connects ? SessionState(SessionState::Connected{}) : SessionState(SessionState::Ended{"x"}));
    EXPECT_FALSE(c.shared->held_frame);
    if (connects) {
      // One picture is published, not two: the held one of width 2 gets count 1 and the one of
      // width 1 is never shown.
      EXPECT_EQ(c.shared->frame_seq, 1u);
      ASSERT_TRUE(c.shared->frame);
      EXPECT_EQ(c.shared->frame->width, 2u);
      deliver_frame(*c.shared, c.repaint, RemoteFrame{{}, 3, 1});
      EXPECT_EQ(c.shared->frame_seq, 2u);
      EXPECT_EQ(c.shared->frame->width, 3u);
    } else {
      // A picture that arrives after the end is neither shown nor held, so a late decoder cannot
      // fill the slot again.
      deliver_frame(*c.shared, c.repaint, RemoteFrame{{}, 3, 1});
      EXPECT_EQ(c.shared->frame_seq, 0u);
      EXPECT_FALSE(c.shared->frame || c.shared->held_frame);
    }
  }
}

TEST(ViewerShared, HelloDisplaysNoticeAndChatUpdates) {
  std::atomic<int> repaints{0};
  auto c = make_context(repaints);

  // A name of blanks alone counts as no name. The system text loses everything but its letters and
  // digits here: "Mac-OS 13 !" becomes "MacOS13".
  take_hello(c, {"  \t ", "Mac-OS 13 !", true, true});
  EXPECT_FALSE(c.shared->peer);
  EXPECT_EQ(c.shared->os, "MacOS13");
  EXPECT_TRUE(c.shared->hello_seen && c.shared->lasting && c.shared->pointer);
  // A later hello replaces all of the earlier one, flags included. Outer blanks go, inner runs
  // shrink to one, and the 20 characters of the system text are cut to 16.
  take_hello(c, {"  Ada   Lovelace ", std::string(20, 'x'), false, false});
  EXPECT_EQ(c.shared->peer, "Ada Lovelace");
  EXPECT_EQ(c.shared->os, std::string(16, 'x'));
  EXPECT_FALSE(c.shared->lasting || c.shared->pointer);

  protocol::ControlMsg::Displays d;
  for (std::uint32_t i = 0; i < 20; ++i) d.displays.push_back({i, "D" + std::to_string(i), 100, 100, i == 0});
  d.current = 3;
  // Of the 20 displays the first 16 stay, so the last index kept is 15.
  take_displays(c, d);
  EXPECT_EQ(c.shared->displays.size(), 16u);
  EXPECT_EQ(c.shared->displays.back().index, 15u);
  EXPECT_EQ(c.shared->current_display, 3u);

  std::string notice;
  for (int i = 0; i < 700; ++i) notice += "\xc3\xa9";  // two bytes, one character
  take_notice(c, notice);
  // 700 characters are 1400 bytes; what stays is 1200 bytes, or 600 complete characters.
  EXPECT_EQ(c.shared->notice->size(), 1200u);

  for (int i = 0; i < 510; ++i) add_chat_line(c, "line " + std::to_string(i), i % 2 == 0);
  EXPECT_EQ(c.shared->chat.size(), 500u);
  EXPECT_EQ(c.shared->chat.front().text, "line 10");
  // Two hellos, one display list, one notice and 510 chat lines: each update repaints once, also
  // when it cuts or drops something.
  EXPECT_EQ(repaints, 2 + 1 + 1 + 510);
}

}  // namespace
