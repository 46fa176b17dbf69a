// The remote screen: this window's pointer, wheel and keys as the other computer receives them,
// the releases that keep nothing held there, and each new picture uploaded once.
#include "ui/remote_screen.hpp"
#include "harness.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;
using protocol::InputEvent;
using protocol::Key;
using protocol::MouseButton;
using Kind = protocol::Key::Kind;

namespace {

// A picture drawn at 100,100 to 500,400 in the window, so (300, 250) is its centre.
const ImRect PICTURE(ImVec2(100, 100), ImVec2(500, 400));

// Positions go to the other computer as fractions of the picture, not as window points: 0 to 1
// from left to right and from top to bottom. With PICTURE 400 wide and 300 high, the window point
// (200, 250) becomes (100 / 400, 150 / 300), or (0.25, 0.5).
InputEvent move(float x, float y) {
  return InputEvent::MouseMove{x, y};
}
InputEvent button(MouseButton b, bool down) {
  return InputEvent::MouseButton{b, down};
}
InputEvent named(Kind kind, bool down) {
  return InputEvent::Key{Key::named(kind), down};
}
InputEvent character(char32_t c, bool down) {
  return InputEvent::Key{Key::character(c), down};
}

// One translator lives through a whole test, so held keys, held buttons and wheel fractions carry
// over from one frame() call to the next. The order of the calls within a test therefore matters.
class Translation : public ::testing::Test {
 protected:
  // `modifiers` is the state handed over for the frame as a whole, apart from the modifiers that
  // each key event carries itself. A test that lets a modifier go leaves it out here, even if the
  // release event still names it.
  std::vector<InputEvent> frame(std::vector<UiEvent> events, Modifiers modifiers = {},
                                std::optional<ImVec2> pointer = std::nullopt, bool keys_blocked = false) {
    return translator.translate(ScreenInput{events, modifiers, pointer, keys_blocked, PICTURE, overlays});
  }

  InputTranslator translator;
  // In window points, like PICTURE; a move that ends inside one of these is not taken as a move on
  // the picture.
  std::vector<ImRect> overlays;
};

}  // namespace

TEST_F(Translation, MovesOfAFrameBecomeOneAfterItsOtherEvents) {
  EXPECT_EQ(frame({move_to(150, 150), move_to(200, 200), typed("x"), move_to(300, 250)}),
            (std::vector<InputEvent>{InputEvent::Text{"x"}, move(0.5f, 0.5f)}));
  // Moves that end outside the picture or over a control drawn on it keep the last good one.
  overlays = {ImRect(ImVec2(250, 100), ImVec2(350, 150))};
  // Only (200, 250) counts: 600 is right of the picture's edge at 500, and (300, 120) lies in the
  // overlay.
  EXPECT_EQ(frame({move_to(200, 250), move_to(600, 250), move_to(300, 120)}),
            (std::vector<InputEvent>{move(0.25f, 0.5f)}));
  // The last good position belongs to its own frame and is not sent again in a later one.
  EXPECT_TRUE(frame({move_to(50, 50)}).empty());
}

TEST_F(Translation, AButtonPressedOnThePictureIsReleasedWhereverItGoesUp) {
  EXPECT_EQ(frame({press(BUTTON_PRIMARY, 300, 250)}),
            (std::vector<InputEvent>{move(0.5f, 0.5f), button(MouseButton::Left, true)}));
  // While the button is held the position is clamped to the picture instead of dropped: (900, 50)
  // would be (2, -0.17) and goes out as (1, 0).
  EXPECT_EQ(frame({move_to(900, 50), release(BUTTON_PRIMARY, 900, 50)}),
            (std::vector<InputEvent>{move(1.0f, 0.0f), button(MouseButton::Left, false)}));
  // A press that began outside the picture sends nothing, and neither does its release.
  EXPECT_TRUE(frame({press(BUTTON_SECONDARY, 50, 50), release(BUTTON_SECONDARY, 300, 250)}).empty());
  // The picture's edges belong to it, so a press exactly on the bottom left corner counts.
  EXPECT_EQ(frame({press(BUTTON_MIDDLE, 100, 400)}),
            (std::vector<InputEvent>{move(0.0f, 1.0f), button(MouseButton::Middle, true)}));
}

TEST_F(Translation, WheelKeepsItsFractionsAndIsIgnoredOutsideThePicture) {
  EXPECT_TRUE(frame({ui_event::Wheel{0, 0.625f}}, {}, ImVec2(300, 250)).empty());
  // The two turns add up to 1.25: one whole step goes out and 0.25 stays for later.
  EXPECT_EQ(frame({ui_event::Wheel{0, 0.625f}}, {}, ImVec2(300, 250)),
            (std::vector<InputEvent>{InputEvent::Scroll{0, 1}}));
  EXPECT_EQ(frame({ui_event::Wheel{-10, 0}}, {}, std::nullopt),
            (std::vector<InputEvent>{InputEvent::Scroll{-10, 0}}));
  // With the pointer outside, the turn is dropped and not saved up either; otherwise the next line
  // would still have whole steps to send.
  EXPECT_TRUE(frame({ui_event::Wheel{0, 5}}, {}, ImVec2(50, 50)).empty());
  EXPECT_TRUE(frame({ui_event::Wheel{0, -0.5f}}, {}, ImVec2(300, 250)).empty());
}

TEST_F(Translation, PrintableKeysAreTextWithoutControlAndKeysWithIt) {
  EXPECT_EQ(frame({key(GLFW_KEY_A, true), typed("a"), key(GLFW_KEY_A, false)}),
            (std::vector<InputEvent>{InputEvent::Text{"a"}}));
  EXPECT_EQ(frame({key(GLFW_KEY_ENTER, true), key(GLFW_KEY_F5, true)}),
            (std::vector<InputEvent>{named(Kind::Enter, true), InputEvent::Key{Key::function(5), true}}));
  const Modifiers control{.control = true};
  // With Control held the letter goes as a key, and the text typed along with it is dropped, so
  // the other computer does not get the letter twice.
  EXPECT_EQ(frame({key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_A, true, control), typed("a")}, control),
            (std::vector<InputEvent>{named(Kind::Control, true), character('a', true)}));
  // The layout's own character counts, not the key's place on a US keyboard.
  EXPECT_EQ(
      frame({key(GLFW_KEY_Y, true, control, U'z'), key(GLFW_KEY_SEMICOLON, true, control, U'ö')}, control),
      (std::vector<InputEvent>{character('z', true)}));
}

TEST_F(Translation, ControlCommandFNeverReachesTheOtherComputer) {
  const Modifiers both{.control = true, .command = true};
  // The frame has no key event for Control or Command themselves; their presses come from the
  // modifier state. Only the F is held back, and so is its release below.
  EXPECT_EQ(frame({key(GLFW_KEY_F, true, both, 'f')}, both),
            (std::vector<InputEvent>{named(Kind::Control, true), named(Kind::Meta, true)}));
  EXPECT_TRUE(frame({key(GLFW_KEY_F, false, both, 'f')}, both).empty());
}

TEST_F(Translation, AKeySentWithControlIsReleasedWhenControlGoesUpFirst) {
  const Modifiers control{.control = true};
  frame({key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_C, true, control)}, control);
  // The letter goes up before Control does, so the other computer never sees it held without
  // Control.
  EXPECT_EQ(frame({key(GLFW_KEY_LEFT_CONTROL, false, control)}),
            (std::vector<InputEvent>{character('c', false), named(Kind::Control, false)}));
  // Its own release later sends nothing more; a named key held across it stays held until it goes up.
  EXPECT_TRUE(frame({key(GLFW_KEY_C, false)}).empty());
  frame({key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_LEFT, true, control)}, control);
  EXPECT_EQ(frame({key(GLFW_KEY_LEFT_CONTROL, false, control)}),
            (std::vector<InputEvent>{named(Kind::Control, false)}));
  EXPECT_EQ(frame({key(GLFW_KEY_LEFT, false)}), (std::vector<InputEvent>{named(Kind::Left, false)}));
}

TEST_F(Translation, ATextFieldTakingTheKeysReleasesEverythingHeldOnce) {
  const Modifiers shift{.shift = true};
  frame({key(GLFW_KEY_LEFT_SHIFT, true), key(GLFW_KEY_DOWN, true, shift)}, shift);
  // Shift is still down on this computer, yet it is released on the other one, after the key that
  // was pressed with it.
  EXPECT_EQ(frame({key(GLFW_KEY_X, true, shift), typed("X")}, shift, std::nullopt, true),
            (std::vector<InputEvent>{named(Kind::Down, false), named(Kind::Shift, false)}));
  // Pointer input still goes; keys do not.
  EXPECT_EQ(frame({press(BUTTON_PRIMARY, 300, 250), key(GLFW_KEY_ENTER, true)}, shift, std::nullopt, true),
            (std::vector<InputEvent>{move(0.5f, 0.5f), button(MouseButton::Left, true)}));
}

TEST_F(Translation, EndingTheSessionReleasesKeysButtonsAndModifiers) {
  const Modifiers alt{.alt = true};
  frame({key(GLFW_KEY_LEFT_ALT, true), key(GLFW_KEY_TAB, true, alt), press(BUTTON_SECONDARY, 300, 250)}, alt);
  // Keys come first, then buttons, and modifiers last. The call also forgets what was held, which
  // is why a second one returns nothing.
  EXPECT_EQ(translator.release_all(),
            (std::vector<InputEvent>{named(Kind::Tab, false), button(MouseButton::Right, false),
                                     named(Kind::Alt, false)}));
  EXPECT_TRUE(translator.release_all().empty());
}

TEST(RemotePicture, FitsTheAreaKeepingItsShape) {
  // The smaller ratio decides: 980 / 1280 = 0.765625 against 600 / 720 = 0.833, so the height is
  // 720 * 0.765625 = 551.25. The 48.75 points left over are split evenly above and below.
  const ImRect wide = fit_picture(ImVec2(1280, 720), ImRect(ImVec2(0, 0), ImVec2(980, 600)));
  EXPECT_FLOAT_EQ(wide.GetWidth(), 980);
  EXPECT_FLOAT_EQ(wide.GetHeight(), 551.25f);
  EXPECT_FLOAT_EQ(wide.Min.y, 24.375f);
  const ImRect tall = fit_picture(ImVec2(100, 400), ImRect(ImVec2(0, 0), ImVec2(400, 200)));
  EXPECT_FLOAT_EQ(tall.GetWidth(), 50);
  EXPECT_FLOAT_EQ(tall.Min.x, 175);
}

TEST(RemotePicture, EachNewPictureIsUploadedOnceAndOnlyTheNewest) {
  FakeSessions sessions;
  FakeHooks hooks;
  auto handle = sessions.starters().viewer("ws://s", "1", "p", {}, {});
  RemoteScreen screen(std::move(handle));
  auto& shared = *sessions.viewers[0]->shared;
  // Four bytes for each pixel; the contents do not matter here, only the size and the number of
  // pictures.
  const auto publish = [&](std::uint32_t w, std::uint32_t h) {
    session::publish_frame(shared, {}, session::RemoteFrame{std::vector<std::uint8_t>(w * h * 4), w, h});
  };

  EXPECT_FALSE(take_new_picture(screen, hooks));
  publish(4, 2);
  publish(4, 2);
  publish(8, 4);
  EXPECT_TRUE(take_new_picture(screen, hooks));
  EXPECT_FALSE(take_new_picture(screen, hooks));
  EXPECT_EQ(hooks.uploads, 1);
  ASSERT_EQ(hooks.textures.size(), 1u);
  EXPECT_EQ(hooks.textures.begin()->second, std::make_pair(8, 4));

  // A picture of the same size is still a new one, so a matching size must not be used to skip the
  // upload.
  publish(8, 4);
  EXPECT_TRUE(take_new_picture(screen, hooks));
  EXPECT_EQ(hooks.uploads, 2);
  EXPECT_EQ(hooks.textures.size(), 1u);  // the same texture, replaced
}

TEST(RemotePicture, BeforeTheFirstPictureNoInputIsSent) {
  Toolkit toolkit;
  toolkit.ui.fonts.load(*ImGui::GetIO().Fonts);
  toolkit.build_fonts();
  FakeSessions sessions;
  RemoteScreen screen(sessions.starters().viewer("ws://s", "1", "p", {}, {}));
  {
    // The block ends the lock before the frame below runs, so the screen is not drawn while the
    // test holds it.
    auto lock = sessions.viewers[0]->shared->lock();
    sessions.viewers[0]->shared->notice = "This Mac does not allow control yet.";
  }
  // The session is connected and the pointer is inside the window, so only the lack of a picture
  // keeps the click and the text from being sent.
  toolkit.frame({move_to(300, 250), press(BUTTON_PRIMARY, 300, 250), typed("a")}, [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(980, 680));
    ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
    remote_screen_ui(screen, toolkit.hooks, session::SessionState::Connected{}, {}, true);
    ImGui::End();
  });
  EXPECT_TRUE(sessions.viewers[0]->sent_input().empty());
  EXPECT_FALSE(screen.texture);
}
