// XTEST input against a private Xvfb, seen by a separate X client.

// gtest first: the X headers define None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "support/desktop.hpp"
#include "x_receiver.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

using namespace tovanel;
using platform::PointerButton;
using platform::ScrollAxis;
using testsupport::XInput;
using testsupport::XReceiver;

namespace {

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.use_in_this_process();
    receiver_ = std::make_unique<XReceiver>();
    auto injector = platform::create_input_injector({});
    ASSERT_TRUE(injector) << injector.error().to_string();
    input_ = std::move(*injector);
  }

  std::size_t count(const std::vector<XInput>& ev, XInput::Kind kind, unsigned button = 0) {
    return std::count_if(ev.begin(), ev.end(), [&](const XInput& e) {
      return e.kind == kind && (button == 0 || e.button == button);
    });
  }

  // Keycodes with no keysym, as a client sees them now.
  static int empty_keycodes() {
    Display* d = XOpenDisplay(nullptr);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int empty = 0;
    for (int code = 0; code <= max - min; ++code)
      empty +=
          std::all_of(syms + code * per, syms + (code + 1) * per, [](KeySym s) { return s == NoSymbol; });
    XFree(syms);
    XCloseDisplay(d);
    return empty;
  }

  testsupport::XvfbServer xvfb_{1920, 1080};
  std::unique_ptr<XReceiver> receiver_;
  std::unique_ptr<platform::InputInjector> input_;
};

TEST_F(X11Input, PointerButtonsAndWheelArriveWhereSent) {
  EXPECT_EQ(input_->main_display_size().width, 1920u);
  EXPECT_EQ(input_->main_display_size().height, 1080u);
  ASSERT_TRUE(input_->move_pointer(1500, 700));
  ASSERT_TRUE(input_->button(PointerButton::right, true));
  ASSERT_TRUE(input_->button(PointerButton::right, false));
  ASSERT_TRUE(input_->move_pointer(10, 20));
  ASSERT_TRUE(input_->button(PointerButton::middle, true));
  ASSERT_TRUE(input_->button(PointerButton::middle, false));
  ASSERT_TRUE(input_->scroll(2, ScrollAxis::vertical));     // up
  ASSERT_TRUE(input_->scroll(-1, ScrollAxis::vertical));    // down
  ASSERT_TRUE(input_->scroll(-3, ScrollAxis::horizontal));  // right
  ASSERT_TRUE(input_->scroll(0, ScrollAxis::horizontal));
  auto ev = receiver_->wait_for([&](const auto& e) { return count(e, XInput::button_release) >= 8; });

  std::vector<std::tuple<unsigned, int, int>> presses;
  for (const auto& e : ev)
    if (e.kind == XInput::button_press) presses.emplace_back(e.button, e.x, e.y);
  std::vector<std::tuple<unsigned, int, int>> want = {{3, 1500, 700}, {2, 10, 20}, {4, 10, 20}, {4, 10, 20},
                                                      {5, 10, 20},    {7, 10, 20}, {7, 10, 20}, {7, 10, 20}};
  EXPECT_EQ(presses, want);
}

TEST_F(X11Input, KeysWithShiftAndNamedKeys) {
  using namespace platform;
  ASSERT_TRUE(input_->key(vk::shift, true));
  ASSERT_TRUE(input_->key(6, true));  // the key that types z
  ASSERT_TRUE(input_->key(6, false));
  ASSERT_TRUE(input_->key(vk::shift, false));
  ASSERT_TRUE(input_->character_key(U'q', true));
  ASSERT_TRUE(input_->character_key(U'q', false));
  // A character on the Shift level: no Shift is added, so its key types the plain level.
  ASSERT_TRUE(input_->character_key(U'!', true));
  ASSERT_TRUE(input_->character_key(U'!', false));
  // A character no key types goes through a spare key and stays there while held.
  ASSERT_TRUE(input_->character_key(U'€', true));
  ASSERT_TRUE(input_->character_key(U'€', false));
  ASSERT_TRUE(input_->key(vk::return_key, true));
  ASSERT_TRUE(input_->key(vk::return_key, false));
  ASSERT_TRUE(input_->key(vk::function_keys[4], true));
  ASSERT_TRUE(input_->key(vk::function_keys[4], false));
  EXPECT_FALSE(input_->key(200, true));

  auto ev = receiver_->wait_for([&](const auto& e) { return count(e, XInput::key_release) >= 7; });
  std::vector<unsigned long> syms;
  for (const auto& e : ev)
    if (e.kind == XInput::key_press) syms.push_back(e.sym);
  std::vector<unsigned long> want = {XK_Shift_L, XK_Z, XK_q, XK_1, 0x10020ac /* U+20AC */, XK_Return, XK_F5};
  EXPECT_EQ(syms, want);
  int x = 0, y = 0;
  unsigned mask = 0;
  receiver_->query_pointer(x, y, mask);
  EXPECT_EQ(mask & ShiftMask, 0u);
}

TEST_F(X11Input, TypedTextArrivesWholeIncludingCharactersWithoutAKey) {
  // More distinct characters without a key than there are spare keycodes, so spares are
  // reused within one text.
  std::u32string text = U"aZ1! é€ж😀\tΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ\r\nok";
  std::string utf8 =
      "aZ1! \xC3\xA9\xE2\x82\xAC\xD0\xB6\xF0\x9F\x98\x80\t"
      "\xCE\x91\xCE\x92\xCE\x93\xCE\x94\xCE\x95\xCE\x96\xCE\x97\xCE\x98\xCE\x99\xCE\x9A\xCE\x9B\xCE\x9C"
      "\xCE\x9D\xCE\x9E\xCE\x9F\xCE\xA0\xCE\xA1\xCE\xA3\xCE\xA4\xCE\xA5\xCE\xA6\xCE\xA7\xCE\xA8\xCE\xA9\r\no"
      "k";
  int spare_before = empty_keycodes();
  ASSERT_TRUE(input_->type_text(utf8));
  std::u32string want = text;
  want.erase(want.find(U'\r'), 1);  // \r\n is one Return
  receiver_->wait_for([&](const auto&) { return receiver_->typed().size() >= want.size(); });
  EXPECT_TRUE(receiver_->typed() == want) << "typed " << receiver_->typed().size() << " characters";

  // Dropping the injector gives every borrowed keycode back.
  input_.reset();
  EXPECT_EQ(empty_keycodes(), spare_before);
}

}  // namespace
