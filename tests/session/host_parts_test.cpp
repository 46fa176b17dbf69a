// The hosting side's pure parts: the status and its session tagging, the queue slots, the
// encode thread's pacing and the failure notices.

#include "session/host/host.hpp"
#include "session/host/pipelines.hpp"

#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::session;
using namespace std::chrono_literals;

namespace {

// Each setter that concerns a viewer takes the session's number, here 1, while those for the
// server link take none. The callback only counts, so the total checked at the end shows that
// every change asked for one repaint.
TEST(HostStatus, SettersChangeTheStatusAndRepaintAfterwards) {
  int repaints = 0;
  HostStatus status([&] { ++repaints; });
  EXPECT_EQ(status.snapshot(), HostStatusSnapshot{});
  status.set_ready("123456789");
  EXPECT_EQ(debug_text(status.snapshot().link), "Ready(\"123456789\")");
  status.begin_session(1);
  status.set_peer_name(1, "Ann");
  status.push_chat(1, "hi");
  status.push_own_chat(1, "hello");
  status.set_control_notice(1);
  auto s = status.snapshot();
  EXPECT_TRUE(s.controlled);
  EXPECT_EQ(s.peer, "Ann");
  EXPECT_EQ(s.chat, (std::vector<ChatLine>{{"hi", false}, {"hello", true}}));
  EXPECT_EQ(s.notice, std::string(host_control_notice));
  // An empty name leaves no peer at all rather than an empty string, so the optional itself tests
  // false.
  status.set_peer_name(1, "");
  EXPECT_FALSE(status.snapshot().peer);

  // The viewer being served stays in while the server is away; only its session's end lets go.
  status.set_offline("Lost connection to the server");
  s = status.snapshot();
  EXPECT_TRUE(s.controlled);
  EXPECT_EQ(debug_text(s.link), "Offline(\"Lost connection to the server\")");
  status.end_session(1);
  s = status.snapshot();
  EXPECT_FALSE(s.controlled);
  EXPECT_EQ(s.chat.size(), 2u);  // kept for reading
  status.set_connecting();
  EXPECT_EQ(debug_text(status.snapshot().link), "Connecting");
  // Ten setter calls were made: ready, begin, name, two chat lines, notice, empty name, offline,
  // end and connecting. Taking a snapshot adds nothing to the count.
  EXPECT_EQ(repaints, 10);
}

// Session 2 begins before session 1 has ended, as when the old session's clean-up runs late.
// Beginning it empties the chat, so "old" is gone, and every later call tagged 1 must change
// nothing, including the end, which would otherwise clear the controlled state of session 2.
TEST(HostStatus, AnEndedSessionCannotTouchTheNextOne) {
  HostStatus status;
  status.begin_session(1);
  status.push_chat(1, "old");
  status.begin_session(2);
  status.end_session(1);
  status.push_chat(1, "late line of the old session");
  status.set_notice(1, "Screen sharing failed: old");
  status.set_peer_name(1, "Old viewer");
  auto s = status.snapshot();
  EXPECT_TRUE(s.controlled);
  EXPECT_TRUE(s.chat.empty());
  EXPECT_FALSE(s.notice);
  EXPECT_FALSE(s.peer);
  status.end_session(2);
  EXPECT_FALSE(status.snapshot().controlled);
}

// With 501 lines pushed, the one over the limit drops from the front: "1" goes, and "2" to "501"
// stay in order.
TEST(HostStatus, ChatKeepsTheNewest500Lines) {
  HostStatus status;
  status.begin_session(7);
  for (int i = 1; i <= 501; ++i) status.push_chat(7, std::to_string(i));
  auto chat = status.snapshot().chat;
  ASSERT_EQ(chat.size(), 500u);
  EXPECT_EQ(chat.front().text, "2");
  EXPECT_EQ(chat.back().text, "501");
}

TEST(HostShared, SlotsBelongToTheSessionThatFilledThem) {
  HostShared shared({});
  EXPECT_FALSE(shared.chat_queue.send("nobody"));
  auto [tx1, rx1] = core::make_queue<std::string>();
  auto [tx2, rx2] = core::make_queue<std::string>();
  // The slot holds one sender at a time, so filling it for session 2 replaces the sender of
  // session 1.
  shared.chat_queue.fill(1, tx1);
  shared.chat_queue.fill(2, tx2);
  shared.chat_queue.clear(1);  // the first session, ending late
  EXPECT_TRUE(shared.chat_queue.send("to two"));
  EXPECT_EQ(rx2.try_receive(), "to two");
  EXPECT_FALSE(rx1.try_receive());
  shared.chat_queue.clear(2);
  EXPECT_FALSE(shared.chat_queue.send("after"));

  // Files chosen for one session go to that session only.
  auto [files1, files1_rx] = core::make_queue<std::filesystem::path>();
  auto [files2, files2_rx] = core::make_queue<std::filesystem::path>();
  shared.file_queue.fill(1, files1);
  EXPECT_TRUE(shared.file_queue.send_to(1, "/tmp/for-one"));
  // Session 1 holds the slot here, so a send tagged 0 is refused though a receiver is there.
  EXPECT_FALSE(shared.file_queue.send_to(0, "/tmp/for-nobody"));
  shared.file_queue.clear(1);
  EXPECT_FALSE(shared.file_queue.send_to(1, "/tmp/late"));
  shared.file_queue.fill(2, files2);
  // The slot is filled again, but for session 2: a file still meant for session 1 is refused, not
  // passed to the new viewer.
  EXPECT_FALSE(shared.file_queue.send_to(1, "/tmp/for-one-again"));
  EXPECT_EQ(files1_rx.try_receive(), std::filesystem::path("/tmp/for-one"));
  EXPECT_FALSE(files1_rx.try_receive());
  EXPECT_FALSE(files2_rx.try_receive());
}

TEST(Pacing, PicturesAtMostEvery40msAndAtLeastEverySecond) {
  EXPECT_EQ(picture_wait(false, 0ms), 200ms);
  // The wait is what is left of the 40 ms: 40 - 10 = 30. Once that time is over it stays at 1 ms
  // and never reaches zero or below, as the 5 s case shows.
  EXPECT_EQ(picture_wait(true, 10ms), 30ms);
  EXPECT_EQ(picture_wait(true, 39ms), 1ms);
  EXPECT_EQ(picture_wait(true, 5s), 1ms);

  using D = EncodeDecision;
  struct Case {
    bool stored, fresh, due, requested;
    std::chrono::milliseconds since;
    D want;
  };
  // The columns are stored, fresh, due, requested, the time since and the decision wanted. The
  // first row sets every other reason to encode, so it proves that a missing picture outweighs
  // them all.
  const Case cases[] = {
      {false, true, true, true, 5s, D::Wait},              // nothing to encode yet
      {true, false, true, false, 0ms, D::EncodeKeyframe},  // the first picture, or a new display
      {true, true, false, true, 1ms, D::EncodeKeyframe},   // asked for: not paced
      {true, true, false, false, 39ms, D::Wait},
      {true, true, false, false, 40ms, D::Encode},
      {true, false, false, false, 999ms, D::Wait},  // a still screen ...
      {true, false, false, false, 1s, D::Encode},   // ... is sent again each second
  };
  for (const auto& c : cases) {
    // The time since differs in every row, so printing it is enough to tell which row failed.
    EXPECT_EQ(decide_encode(c.stored, c.fresh, c.due, c.requested, c.since), c.want) << c.since.count();
  }
  EXPECT_EQ(picture_duration(40ms), 40ms);
  // A gap longer than a second counts as one second; shorter ones pass unchanged.
  EXPECT_EQ(picture_duration(3s), 1s);
}

TEST(Pacing, ScreenFailureNoticesNameTheCause) {
  EXPECT_NE(screen_failure_notice("could not capture: declined TCC").find("Screen & System Audio Recording"),
            std::string::npos);
  EXPECT_EQ(screen_failure_notice("the user said: nobody approved"),
            "The person at the other computer did not allow screen sharing.");
  // A cause that matches no known case is passed on word for word after the general sentence.
  EXPECT_EQ(screen_failure_notice("frame too small to encode"),
            "The other computer could not share its screen: frame too small to encode");
}

}  // namespace
