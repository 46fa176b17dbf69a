#include "shell/test_input.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovanel::shell;
using tovanel::protocol::InputEvent;
using tovanel::protocol::Key;
using tovanel::protocol::MouseButton;

namespace {

std::vector<TestInputStep> steps(std::initializer_list<TestInputStep> list) {
  return list;
}
TestInputStep move(float x, float y) {
  return InputEvent::MouseMove{x, y};
}
TestInputStep button(MouseButton b, bool down) {
  return InputEvent::MouseButton{b, down};
}
TestInputStep key(Key k, bool down) {
  return InputEvent::Key{k, down};
}
TestInputStep text(std::string t) {
  return InputEvent::Text{std::move(t)};
}
TestInputStep pause(std::chrono::milliseconds ms) {
  return ms;
}

}  // namespace

TEST(TestInput, DefaultScript) {
  const auto enter = Key::named(Key::Kind::Enter), a = Key::character(U'a');
  auto expected =
      steps({pause(400ms), move(0.5f, 0.5f), pause(400ms), button(MouseButton::Left, true),
             button(MouseButton::Left, false), pause(400ms), text("hello from tovanel"), pause(400ms),
             key(enter, true), key(enter, false), pause(400ms), key(a, true), key(a, false)});
  EXPECT_EQ(test_input_script({}), expected);
  // A move that cannot be read falls through to the default script, here with its own text.
  TestInputVariables v{"0.5", std::nullopt, std::nullopt, "typed"};
  expected[6] = text("typed");
  EXPECT_EQ(test_input_script(v), expected);
}

TEST(TestInput, MoveAloneWhenItReads) {
  TestInputVariables v{" 0.1 , 0.9 ", "0.2,0.2", "k", "t"};
  EXPECT_EQ(test_input_script(v), steps({pause(400ms), move(0.1f, 0.9f), pause(400ms)}));
}

TEST(TestInput, ClickScriptSkipsWhatDoesNotRead) {
  TestInputVariables v{std::nullopt, "0.25,0.75,right;bad;;0.5 , 0.5, middle, extra", std::nullopt,
                       std::nullopt};
  EXPECT_EQ(test_input_script(v),
            steps({pause(400ms), move(0.25f, 0.75f), pause(400ms), button(MouseButton::Right, true),
                   button(MouseButton::Right, false), pause(900ms), move(0.5f, 0.5f), pause(400ms),
                   button(MouseButton::Left, true), button(MouseButton::Left, false), pause(900ms)}));
}

TEST(TestInput, KeysOneCharacterAtATimeThenText) {
  const auto x = Key::character(U'x'), e = Key::character(U'\u00e9');
  TestInputVariables v{std::nullopt, "", "x\xC3\xA9", "done"};
  EXPECT_EQ(test_input_script(v),
            steps({pause(400ms), key(x, true), key(x, false), pause(150ms), key(e, true), key(e, false),
                   pause(150ms), pause(400ms), text("done"), pause(400ms)}));
  // Present but empty still pauses once.
  v = {std::nullopt, "", "", std::nullopt};
  EXPECT_EQ(test_input_script(v), steps({pause(400ms), pause(400ms)}));
}

// The caller watches the session through every pause of the script, in slices: a first picture
// that comes while the script runs is seen then, not once the script is over.
TEST(TestInput, RunSendsInOrderAndWatchesThroughEveryPause) {
  const auto a = Key::character(U'a');
  std::vector<InputEvent> sent;
  std::optional<std::size_t> picture_seen_after;  // events sent when a watch saw the picture
  int watches = 0;
  run_test_input(
      steps({pause(30ms), move(0.5f, 0.5f), pause(50ms), text("hi"), pause(0ms), key(a, true)}),
      [&](InputEvent event) { sent.push_back(std::move(event)); }, 20ms,
      [&] {
        ++watches;
        // The picture is there once the pointer has moved.
        if (!sent.empty() && !picture_seen_after) picture_seen_after = sent.size();
      });
  EXPECT_EQ(sent, (std::vector<InputEvent>{InputEvent::MouseMove{0.5f, 0.5f}, InputEvent::Text{"hi"},
                                           InputEvent::Key{a, true}}));
  EXPECT_EQ(picture_seen_after, 1u);
  EXPECT_EQ(watches, 5);  // 30 ms in two slices, 50 ms in three, none for an empty pause
}
