// The login-window path against a fake system poster.

#include <gtest/gtest.h>

#include "core/switches.hpp"
#include "fake_input.hpp"
#include "log_capture.hpp"
#include "media/macinject.hpp"

using namespace tovanel;
using namespace tovanel::media;
using protocol::InputEvent;
using protocol::Key;
using Posts = std::vector<std::string>;

namespace {

// Ties an InjectState to a LoginPoster whose system calls only leave lines of text. The refusal
// flag is process-wide, so the constructor clears what an earlier test may have set. state points
// to poster, poster works on system, and the display function captures this: the order of the
// members matters, and a Login must stay where it was made.
struct Login {
  Login() { LOGIN_INPUT_REFUSED = false; }
  testsupport::FakeSystemPoster system;
  LoginPoster poster{system};
  // One more than a round number, because fractions are multiplied by the size minus one: 0.5
  // gives 0.5 × 1000 = 500.
  std::optional<DisplayRect> rect = DisplayRect{0, 0, 1001, 501};
  InjectState state{&poster, [this] { return rect; }};

  Posts apply(const InputEvent& e) {
    apply_input_event(state, e);
    return system.take();
  }
};

InputEvent key(Key::Kind k, bool down) {
  return InputEvent::Key{Key::named(k), down};
}
InputEvent button(protocol::MouseButton b, bool down) {
  return InputEvent::MouseButton{b, down};
}

TEST(LoginInput, TextPostsEachCharacterOnBothLevelsWithShiftForCapitals) {
  Login l;
  // Each key event goes out twice, first to the HID system ("hid", 10 for down and 11 for up) and
  // then as a CoreGraphics event ("cg"). The capital is wrapped in a Shift press and release, and
  // the release already carries flags of 0. The space, "!", the newline and "€" have no key code
  // and leave no trace.
  Posts want = {
      "hid 10 code=56 flags=0x20000 opt=0 at 0,0", "cg key 56 down",
      "hid 10 code=0 flags=0x20000 opt=0 at 0,0",  "cg key 0 down",
      "hid 11 code=0 flags=0x20000 opt=0 at 0,0",  "cg key 0 up",
      "hid 11 code=56 flags=0x0 opt=0 at 0,0",     "cg key 56 up",
      "hid 10 code=11 flags=0x0 opt=0 at 0,0",     "cg key 11 down",
      "hid 11 code=11 flags=0x0 opt=0 at 0,0",     "cg key 11 up",
      "hid 10 code=18 flags=0x0 opt=0 at 0,0",     "cg key 18 down",
      "hid 11 code=18 flags=0x0 opt=0 at 0,0",     "cg key 18 up",
  };
  EXPECT_EQ(l.apply(InputEvent::Text{"A b!\n1\xE2\x82\xAC"}), want);
  // The Shift for the capital was borrowed: text must not leave a modifier set for later keys.
  EXPECT_EQ(l.state.flags, 0u);
}

TEST(LoginInput, ModifierFlagsAreSetAndClearedNeverAdded) {
  Login l;
  l.apply(key(Key::Kind::Shift, true));
  // Added up, two presses would make 0x20000 + 0x20000 = 0x40000, which is the bit of Control.
  l.apply(key(Key::Kind::Shift, true));  // a repeated press must not carry into Control's bit
  EXPECT_EQ(l.state.flags, modifier_flag::shift);
  EXPECT_EQ(l.apply(InputEvent::Key{Key::character(U'x'), true}),
            (Posts{"hid 10 code=7 flags=0x20000 opt=0 at 0,0", "cg key 7 down"}));
  // A capital typed while Shift is held keeps the Shift bit, not Shift twice.
  auto posts = l.apply(InputEvent::Text{"Q"});
  // Four key events of two posts each: Shift down, letter down, letter up, Shift up. The HID posts
  // have the even indexes, so 2 is the letter going down and 6 is Shift going up, which still
  // shows 0x20000 because the viewer holds Shift.
  ASSERT_EQ(posts.size(), 8u);
  EXPECT_EQ(posts[2], "hid 10 code=12 flags=0x20000 opt=0 at 0,0");
  EXPECT_EQ(posts[6], "hid 11 code=56 flags=0x20000 opt=0 at 0,0");
  l.apply(key(Key::Kind::Meta, true));
  // The sum of the three held modifiers: Shift 0x20000, Control 0x40000 and Meta 0x100000.
  EXPECT_EQ(l.apply(key(Key::Kind::Control, true)),
            (Posts{"hid 10 code=59 flags=0x160000 opt=0 at 0,0", "cg key 59 down"}));
  l.apply(key(Key::Kind::Control, false));
  l.apply(key(Key::Kind::Meta, false));
  EXPECT_EQ(l.apply(key(Key::Kind::Shift, false)),
            (Posts{"hid 11 code=56 flags=0x0 opt=0 at 0,0", "cg key 56 up"}));
  EXPECT_EQ(l.state.flags, 0u);
}

TEST(LoginInput, PointerMovesDragsAndButtons) {
  Login l;
  l.rect = DisplayRect{-1000, 100, 1001, 501};
  // x is -1000 + 0.5 × 1000 = -500. The 1.5 is clamped to 1, so y is 100 + 500 = 600.
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0.5f, 1.5f}),
            (Posts{"hid 5 code=0 flags=0x0 opt=2 at -500,600", "cg mouse 5 button=0 at -500,600"}));
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Left, true)),
            (Posts{"hid 1 code=0 flags=0x0 opt=0 at -500,600", "cg mouse 1 button=0 at -500,600"}));
  // While a button is held, the CoreGraphics event has to be a drag (6 for left, 7 for right) and
  // not a plain move (5), or windows would not follow. The HID event stays a move in both cases.
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0, 0}),
            (Posts{"hid 5 code=0 flags=0x0 opt=2 at -1000,100", "cg mouse 6 button=0 at -1000,100"}));
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Left, false)),
            (Posts{"hid 2 code=0 flags=0x0 opt=0 at -1000,100", "cg mouse 2 button=0 at -1000,100"}));
  l.apply(button(protocol::MouseButton::Right, true));
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0, 0})[1], "cg mouse 7 button=1 at -1000,100");
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Right, false))[1], "cg mouse 4 button=1 at -1000,100");
  // With the right button up again, the move is plain and names button 0, so no drag state is left
  // over.
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0, 0})[1], "cg mouse 5 button=0 at -1000,100");
  // The middle button has no HID counterpart.
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Middle, true)),
            (Posts{"cg mouse 25 button=2 at -1000,100"}));
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Middle, false)),
            (Posts{"cg mouse 26 button=2 at -1000,100"}));
  // HID positions are clamped to 16 bits; the window-system event keeps the position.
  l.rect = DisplayRect{-40000, 40000, 1, 1};
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0.3f, 0.3f}),
            (Posts{"hid 5 code=0 flags=0x0 opt=2 at -32768,32767", "cg mouse 5 button=0 at -40000,40000"}));
  // Without a display rectangle moves are dropped and buttons act at the last position.
  l.rect.reset();
  EXPECT_EQ(l.apply(InputEvent::MouseMove{0.5f, 0.5f}), Posts{});
  // The dropped move did not touch the stored position, so the click lands where the last accepted
  // move put the pointer.
  EXPECT_EQ(l.apply(button(protocol::MouseButton::Left, true))[1], "cg mouse 1 button=0 at -40000,40000");
}

TEST(LoginInput, ScrollsInsertAndFunctionKeysPostNothing) {
  Login l;
  // The library path handles the scroll, F5 and '!', the last by sending it as a character. This
  // path has no such fallback and passes over what it has no key code for.
  for (const InputEvent& e : {InputEvent(InputEvent::Scroll{1, 3}), key(Key::Kind::Insert, true),
                              InputEvent(InputEvent::Key{Key::function(5), true}),
                              InputEvent(InputEvent::Key{Key::character(U'!'), true})})
    EXPECT_EQ(l.apply(e), Posts{});
}

TEST(LoginInput, RefusedHidPostSetsTheFlagAndTheEventStillGoesOut) {
  // Made before Login, so that it also catches what is logged while the poster is set up.
  testsupport::LogCapture log;
  Login l;
  l.system.hid_result = platform::hid_event::result_not_permitted;
  EXPECT_FALSE(LOGIN_INPUT_REFUSED.load());
  // The refusal concerns only the HID post. The CoreGraphics event for the same key still follows
  // it.
  EXPECT_EQ(l.apply(key(Key::Kind::Enter, true)),
            (Posts{"hid 10 code=36 flags=0x0 opt=0 at 0,0", "cg key 36 down"}));
  EXPECT_TRUE(LOGIN_INPUT_REFUSED.load());
  EXPECT_EQ(log.count("IOHIDPostEvent(10) failed: 0xe00002e2"), 1u) << log.text();
  // Other failures only warn.
  l.system.hid_result = 0xE00002C0;
  // Uses the same poster again, which lets the counts below show that its source and connection
  // are kept between events.
  l.apply(key(Key::Kind::Enter, false));
  EXPECT_EQ(log.count("IOHIDPostEvent(11) failed: 0xe00002c0"), 1u);
  // The source and the HID connection are made once.
  EXPECT_EQ(l.system.source_creations, 1);
  EXPECT_EQ(l.system.hid_opens, 1);
  EXPECT_EQ(log.count("CoreGraphics event source: combined session"), 1u);
}

TEST(LoginInput, WithoutHidConnectionEveryPostWarnsAndWindowEventsStillGo) {
  testsupport::LogCapture log;
  Login l;
  // Zero stands for a connection that could not be opened, so no "hid" lines are expected below.
  l.system.hid_connection = 0;
  EXPECT_EQ(l.apply(InputEvent::Text{"ab"}),
            (Posts{"cg key 0 down", "cg key 0 up", "cg key 11 down", "cg key 11 up"}));
  // Two letters with a press and a release each make four posts, and each one warns.
  EXPECT_EQ(log.count("IOHIDSystem not available"), 4u);
  // A missing HID system is not a refusal, so the flag that reports one stays clear.
  EXPECT_FALSE(LOGIN_INPUT_REFUSED.load());
}

TEST(LoginInput, InputThreadTakesThisPathForTheAgentAndReleasesHeldInput) {
  core::LOGIN_WINDOW_AGENT = true;
  testsupport::FakeSystemPoster system;
  LoginPoster poster(system);
  InputServices services;
  services.login_poster = &poster;
  services.display_rect = [] { return std::optional<DisplayRect>(DisplayRect{0, 0, 101, 101}); };
  // Fails if it is ever used. Were the thread to take the library path in spite of the switch, no
  // posts would reach the fake system and the comparison at the end would fail.
  services.create_injector =
      [](const platform::InjectorSettings&) -> core::Result<std::unique_ptr<platform::InputInjector>> {
    return core::Error("must not be used");
  };
  auto [sender, receiver] = core::make_queue<InputEvent>();
  send_input(sender, InputEvent::MouseMove{0.5f, 0.5f});
  send_input(sender, key(Key::Kind::Alt, true));
  send_input(sender, button(protocol::MouseButton::Left, true));
  // Closes the queue before the thread function runs on this thread, so that it ends after the
  // three events and releases what they left held.
  sender.reset();
  run_input_thread(false, std::move(receiver), services);
  // 0.5 × 100 gives the 50. The last four lines answer the closed queue: Alt goes up first, with
  // its flag already cleared, then the left button at the pointer's last position. Key events
  // carry no position and show 0,0.
  Posts want = {"hid 5 code=0 flags=0x0 opt=2 at 50,50",     "cg mouse 5 button=0 at 50,50",
                "hid 10 code=58 flags=0x80000 opt=0 at 0,0", "cg key 58 down",
                "hid 1 code=0 flags=0x0 opt=0 at 50,50",     "cg mouse 1 button=0 at 50,50",
                "hid 11 code=58 flags=0x0 opt=0 at 0,0",     "cg key 58 up",
                "hid 2 code=0 flags=0x0 opt=0 at 50,50",     "cg mouse 2 button=0 at 50,50"};
  EXPECT_EQ(system.take(), want);
}

}  // namespace
