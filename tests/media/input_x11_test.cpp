// The input thread against a private Xvfb with two monitors, seen by a separate X client.

#include <gtest/gtest.h>

#include "core/switches.hpp"
#include "media/input.hpp"
#include "support/desktop.hpp"
#include "x_receiver.hpp"

#include <X11/X.h>

#include <algorithm>
#include <mutex>

using namespace tovanel;
using namespace tovanel::media;
using protocol::InputEvent;
using protocol::Key;
using testsupport::XInput;

namespace {

// Gives each test its own X server, split into a left and a right monitor, and a receiver that
// watches as an independent client, so the checks see what other programs would see. rect_ is
// written by the test and read on the input thread, so both sides hold mutex_.
class X11InputThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the receiver and the input thread, which connect later from this
    // process, reach this server and not the desktop the tests run on.
    xvfb_.use_in_this_process();
    // The geometry reads width/millimetres x height/millimetres + position, and "none" ties the
    // monitor to no output. The two halves of 960 pixels fill the 1920 of the screen.
    ASSERT_EQ(xvfb_.run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(xvfb_.run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"), 0);
    receiver_ = std::make_unique<testsupport::XReceiver>();
  }

  // Only the display function is replaced. The injector stays the default one, so real events
  // travel through the X server.
  InputSender start() {
    InputServices services;
    services.display_rect = [this] {
      std::lock_guard lock(mutex_);
      return rect_;
    };
    auto sender = spawn_input_thread(false, services);
    // ASSERT_TRUE would not compile here, since it returns without a value and this function has
    // to return a sender.
    EXPECT_TRUE(sender);
    return std::move(*sender);
  }
  void share(DisplayRect r) {
    std::lock_guard lock(mutex_);
    rect_ = r;
  }
  static std::size_t count(const std::vector<XInput>& ev, XInput::Kind kind) {
    return std::count_if(ev.begin(), ev.end(), [&](const XInput& e) { return e.kind == kind; });
  }

  // Declared before receiver_ and so destroyed after it: the client goes away while its server
  // still runs.
  testsupport::XvfbServer xvfb_{1920, 1080};
  std::unique_ptr<testsupport::XReceiver> receiver_;
  std::mutex mutex_;
  std::optional<DisplayRect> rect_;
};

TEST_F(X11InputThread, PointerLandsOnTheSharedMonitorAndClicksThere) {
  auto input = start();
  // The pixel is the monitor's corner plus the fraction times the size minus one: 960 + 1 × 959 =
  // 1919, and 0.5 × 1079 = 539.5 rounds to 540. Fractions of 2 and -1 are clamped to the right
  // edge and the top row.
  struct Case {
    DisplayRect monitor;
    float x, y;
    int want_x, want_y;
  } cases[] = {
      {{0, 0, 960, 1080}, 0, 0, 0, 0},
      {{0, 0, 960, 1080}, 1, 1, 959, 1079},
      {{0, 0, 960, 1080}, 0.5f, 0.25f, 480, 270},
      {{960, 0, 960, 1080}, 0, 0, 960, 0},
      {{960, 0, 960, 1080}, 1, 0.5f, 1919, 540},
      {{960, 0, 960, 1080}, 2, -1, 1919, 0},
  };
  std::vector<std::pair<int, int>> want;
  for (const auto& c : cases) {
    share(c.monitor);
    send_input(input, InputEvent::MouseMove{c.x, c.y});
    send_input(input, InputEvent::MouseButton{protocol::MouseButton::Left, true});
    send_input(input, InputEvent::MouseButton{protocol::MouseButton::Left, false});
    // The rectangle is read when the move is applied: wait for it before sharing another.
    receiver_->wait_for([&](const auto& e) { return count(e, XInput::button_release) > want.size(); });
    // Added only after the wait, which uses want.size() as the number of clicks already seen.
    // Added earlier, the wait would ask for one release too many.
    want.emplace_back(c.want_x, c.want_y);
  }
  std::vector<std::pair<int, int>> clicks;
  for (const auto& e : receiver_->events())
    if (e.kind == XInput::button_press && e.button == 1) clicks.emplace_back(e.x, e.y);
  EXPECT_EQ(clicks, want);

  send_input(input, InputEvent::Scroll{0, 2});
  send_input(input, InputEvent::Scroll{-1, 0});
  // X reports the wheel as button clicks, one for each line: 4 is up and 7 is right. A dy of 2
  // gives two clicks and a dx of -1 gives one, so three releases follow those of the left button.
  auto ev =
      receiver_->wait_for([&](const auto& e) { return count(e, XInput::button_release) >= want.size() + 3; });
  std::vector<unsigned> wheel;
  for (const auto& e : ev)
    if (e.kind == XInput::button_press && e.button >= 4) wheel.push_back(e.button);
  EXPECT_EQ(wheel, (std::vector<unsigned>{4, 4, 7}));
}

TEST_F(X11InputThread, KeysWithShiftAndTypedUnicodeText) {
  auto input = start();
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Shift), true});
  send_input(input, InputEvent::Key{Key::character(U'z'), true});
  send_input(input, InputEvent::Key{Key::character(U'z'), false});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Shift), false});
  send_input(input, InputEvent::Key{Key::character(U'q'), true});
  send_input(input, InputEvent::Key{Key::character(U'q'), false});
  // Characters of one to four UTF-8 bytes, several of which have no key on a US keyboard, yet each
  // must arrive as one typed character.
  send_input(input, InputEvent::Text{"H\xC3\xA9\xE2\x82\xAC! \xD0\xB6\xF0\x9F\x98\x80\n"});
  std::u32string want = U"ZqHé€! ж😀\n";
  // Waits for the length and not for the text, so a wrong character ends the wait and fails the
  // comparison below.
  receiver_->wait_for([&](const auto&) { return receiver_->typed().size() >= want.size(); });
  EXPECT_TRUE(receiver_->typed() == want) << receiver_->typed().size();
}

TEST_F(X11InputThread, HeldKeysAndButtonsAreReleasedWhenInputEnds) {
  share({960, 0, 960, 1080});
  auto input = start();
  send_input(input, InputEvent::MouseMove{0.5f, 0.5f});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Shift), true});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Control), true});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Control), false});
  send_input(input, InputEvent::MouseButton{protocol::MouseButton::Right, true});
  // Events are applied in the order sent, and this press is the last one. Once it is seen, the
  // modifiers before it are in place too.
  receiver_->wait_for([&](const auto& e) { return count(e, XInput::button_press) >= 1; });
  int x = 0, y = 0;
  unsigned mask = 0;
  receiver_->query_pointer(x, y, mask);
  EXPECT_EQ(mask & (ShiftMask | Button3Mask), unsigned(ShiftMask | Button3Mask));

  input.reset();  // the session ends
  // Held keys are released before held buttons, so seeing the button go up means that Shift is up
  // as well.
  receiver_->wait_for([&](const auto& e) { return count(e, XInput::button_release) >= 1; });
  receiver_->query_pointer(x, y, mask);
  EXPECT_EQ(mask & (ShiftMask | ControlMask | Button3Mask), 0u);
  // 0.5 × 959 = 479.5 rounds to 480, and 960 + 480 = 1440. Letting go of the button must not move
  // the pointer.
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1440, 540));
}

TEST_F(X11InputThread, LoginWindowPathPostsEveryEventOnce) {
  // Set before start, so that the input thread finds it from its first event on.
  core::LOGIN_WINDOW_AGENT = true;
  share({960, 0, 960, 1080});
  auto input = start();
  send_input(input, InputEvent::MouseMove{1, 1});
  send_input(input, InputEvent::MouseButton{protocol::MouseButton::Left, true});
  send_input(input, InputEvent::MouseButton{protocol::MouseButton::Left, false});
  send_input(input, InputEvent::Text{"Ab1 c"});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Enter), true});
  send_input(input, InputEvent::Key{Key::named(Key::Kind::Enter), false});
  // The space is missing because this path types by key code and the space has none there. The
  // newline comes from the Enter key and not from the text.
  std::u32string want = U"Ab1c\n";
  auto ev = receiver_->wait_for([&](const auto&) { return receiver_->typed().size() >= want.size(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // any doubled event would arrive by now
  ev = receiver_->events();
  EXPECT_TRUE(receiver_->typed() == want) << receiver_->typed().size();
  ASSERT_EQ(count(ev, XInput::button_press), 1u);
  auto press =
      std::find_if(ev.begin(), ev.end(), [](const XInput& e) { return e.kind == XInput::button_press; });
  EXPECT_EQ(std::make_pair(press->x, press->y), std::make_pair(1919, 1079));
}

}  // namespace
