// The input thread's logic against a fake input-simulation service.

#include <gtest/gtest.h>

#include "core/switches.hpp"
#include "fake_input.hpp"
#include "log_capture.hpp"
#include "media/input.hpp"

#include <cmath>
#include <limits>
#include <thread>

using namespace tovanel;
using namespace tovanel::media;
using protocol::InputEvent;
using protocol::Key;
using testsupport::InjectorLog;
using Calls = std::vector<std::string>;

namespace {

// A LibraryState whose surroundings the test controls: the fake injector writes its calls to log,
// and the display function reads rect each time it is called, so assigning rect changes the shared
// display. That function captures this, so a Library must not be copied or moved.
struct Library {
  std::shared_ptr<InjectorLog> log = std::make_shared<InjectorLog>();
  std::optional<DisplayRect> rect;
  // Has to stay below log: members are initialised in order of declaration, and the factory takes
  // the pointer here.
  LibraryState state{InputServices{testsupport::fake_injector_factory(log), [this] { return rect; }}};

  // Returns just the calls that this one event caused, because take() also empties the log. The
  // table tests reuse one Library for all rows and rely on that.
  Calls apply(const InputEvent& e) {
    apply_input_with_library(state, e);
    return log->take();
  }
};

InputEvent move(float x, float y) {
  return InputEvent::MouseMove{x, y};
}
InputEvent key(Key k, bool down) {
  return InputEvent::Key{k, down};
}
InputEvent key(Key::Kind k, bool down) {
  return InputEvent::Key{Key::named(k), down};
}

TEST(KeyCodeForChar, CoversTheUnshiftedUsAnsiCharacters) {
  // An empty code means that the character has no key of its own without Shift, or none that is
  // offered here, as with the space. Capitals give the code of their small letter, so the caller
  // has to add Shift itself.
  struct Case {
    char32_t c;
    std::optional<std::uint16_t> code;
  } cases[] = {
      {U'a', 0},  {U'A', 0},  {U'Z', 6},  {U'z', 6},   {U's', 1},  {U'\'', 39}, {U'`', 50},
      {U'1', 18}, {U'0', 29}, {U'=', 24}, {U'\\', 42}, {U'/', 44}, {U'.', 47},  {U';', 41},
      {U'!', {}}, {U'(', {}}, {U'@', {}}, {U'{', {}},  {U' ', {}}, {U'&', {}},  {U'é', {}},
      {U'^', {}}, {U'_', {}}, {U'[', 33}, {U']', 30},  {U'-', 27}, {U',', 43},  {U'€', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_code_for_char(c.c), c.code) << static_cast<unsigned>(c.c);
  int present = 0;
  // The test is whether a code is present, not its value, so 'a' with code 0 counts. Capitals are
  // left out as repeats. 26 letters, 10 digits and 11 punctuation marks make 47, so an entry
  // gained or lost in this range shows up.
  for (char32_t c = 0; c < 200; ++c) present += key_code_for_char(c) && !(c >= U'A' && c <= U'Z');
  EXPECT_EQ(present, 47);
}

TEST(LibraryInput, PointerFractionsMapOntoTheSharedDisplay) {
  Library lib;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // A fraction is clamped to 0..1, multiplied by the size minus one and added to the corner, so
  // that 1 still hits the last pixel: -1440 + 1 × 1439 = -1. NaN counts as 0. The fake's main
  // display is 1920 × 1080, hence 1919 and 1079 without a rectangle.
  struct Case {
    std::optional<DisplayRect> rect;
    float x, y;
    std::string want;
  } cases[] = {
      {DisplayRect{-1440, 0, 1440, 900}, 1, 1, "move -1 899"},
      {DisplayRect{-1440, 0, 1440, 900}, -0.5, 1.5, "move -1440 899"},
      {DisplayRect{-1440, 0, 1440, 900}, 0.5, 0.5, "move -720 450"},  // 719.5 and 449.5 round away from zero
      {DisplayRect{960, 0, 960, 1080}, 0, 0, "move 960 0"},
      {DisplayRect{100, 50, 1, 1}, 0.7, 0.3, "move 100 50"},
      {DisplayRect{100, 50, 1, 1}, nan, nan, "move 100 50"},
      // Without a rectangle (or with an empty one) the main display's pixels, no offset.
      {std::nullopt, 1, 1, "move 1919 1079"},
      {DisplayRect{500, 500, 0, 300}, 0.5, 0, "move 960 0"},
      {std::nullopt, nan, 0.25, "move 0 270"},
  };
  for (const auto& c : cases) {
    // The same state serves all rows, so a rectangle remembered from an earlier move would fail
    // the next one.
    lib.rect = c.rect;
    EXPECT_EQ(lib.apply(move(c.x, c.y)), Calls{c.want}) << c.want;
  }
}

TEST(LibraryInput, ScrollRoundsToWholeLinesVerticalFirst) {
  Library lib;
  // Each axis is rounded by itself, halves away from zero, and an axis that comes to 0 makes no
  // call: 0.4 gives nothing, -0.5 gives -1.
  struct Case {
    float dx, dy;
    Calls want;
  } cases[] = {
      {0, 0.4f, {}},
      {0, 0.5f, {"scroll 1 vertical"}},
      {0, -0.5f, {"scroll -1 vertical"}},
      {2, 3, {"scroll 3 vertical", "scroll 2 horizontal"}},
      {-1, 0, {"scroll -1 horizontal"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib.apply(InputEvent::Scroll{c.dx, c.dy}), c.want) << c.dx << "," << c.dy;
}

TEST(LibraryInput, KeysButtonsAndText) {
  Library lib;
  // A character with a key code goes out as that key, so 'Z' is plain key 6 and Shift is left to
  // its own event. '!' has no code and is sent as a character, which the fake prints in decimal
  // (33). Function keys run from 1 to 12; 0 and 13 make no call, and neither does Insert.
  struct Case {
    InputEvent event;
    Calls want;
  } cases[] = {
      {key(Key::Kind::Shift, true), {"key 56 down"}},
      {key(Key::Kind::Meta, false), {"key 55 up"}},
      {key(Key::Kind::Alt, true), {"key 58 down"}},
      {key(Key::Kind::Enter, true), {"key 36 down"}},
      {key(Key::Kind::Delete, true), {"key 117 down"}},
      {key(Key::Kind::PageDown, true), {"key 121 down"}},
      {key(Key::Kind::Up, false), {"key 126 up"}},
      {key(Key::character(U'Z'), true), {"key 6 down"}},
      {key(Key::character(U'!'), true), {"char U+33 down"}},
      {key(Key::function(5), true), {"key 96 down"}},
      {key(Key::function(12), true), {"key 111 down"}},
      {key(Key::function(0), true), {}},
      {key(Key::function(13), true), {}},
      {key(Key::Kind::Insert, true), {}},
      {InputEvent::MouseButton{protocol::MouseButton::Middle, true}, {"button middle down"}},
      {InputEvent::Text{"h\xC3\xA9!"}, {"text h\xC3\xA9!"}},
  };
  testsupport::LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(lib.apply(c.event), c.want) << c.want.size();
  // Events with no counterpart are dropped quietly, so a viewer who keeps pressing Insert does not
  // fill the log.
  EXPECT_EQ(log.count("warn"), 0u) << log.text();
}

TEST(LibraryInput, UnavailableServiceDropsEventsAndRetriesEveryTwoSeconds) {
  testsupport::LogCapture log;
  Library lib;
  lib.log->failing_creations = 2;  // both attempts of the first event
  EXPECT_EQ(lib.apply(key(Key::Kind::Shift, true)), Calls{});
  EXPECT_FALSE(lib.state.handle);
  EXPECT_TRUE(lib.state.warned);
  // One entry for each attempt to create the injector. The flag is true for both attempts of the
  // first round and false in the retry round below, so the retries do not prompt again.
  EXPECT_EQ(lib.log->prompts, (std::vector<bool>{true, true}));
  // Before the next attempt is due, events are dropped without trying.
  EXPECT_EQ(lib.apply(key(Key::Kind::Shift, true)), Calls{});
  // Still two entries: the second event did not even try to create an injector.
  EXPECT_EQ(lib.log->prompts.size(), 2u);

  lib.log->failing_creations = 2;
  // Moves the due time to the present instead of sleeping through the pause.
  lib.state.next_attempt = std::chrono::steady_clock::now();
  EXPECT_EQ(lib.apply(key(Key::Kind::Shift, true)), Calls{});
  EXPECT_EQ(lib.log->prompts, (std::vector<bool>{true, true, false, false}));

  // A first failure and a second success within one event: the event is applied.
  lib.log->failing_creations = 1;
  lib.state.next_attempt = std::chrono::steady_clock::now();
  EXPECT_EQ(lib.apply(key(Key::Kind::Shift, true)), Calls{"key 56 down"});
  // Two rounds failed completely, yet the message appears once: the first sets warned, which
  // silences the second.
  EXPECT_EQ(
      log.count("cannot control this computer's mouse and keyboard: not allowed to control the computer"),
      1u);
  EXPECT_EQ(log.count("applying the viewer's mouse and keyboard input"), 1u);

  lib.log->fail_ops = true;
  // The fake records a call before it refuses it, so the key is still listed. A refused event is
  // logged and nothing is thrown at the caller.
  EXPECT_EQ(lib.apply(key(Key::Kind::Shift, false)), Calls{"key 56 up"});
  EXPECT_EQ(log.count("input event failed: refused by the fake"), 1u);
}

TEST(InputThread, ReleasesHeldKeysThenButtonsWhenTheQueueCloses) {
  // This process-wide switch would send the input through the login poster. Setting it here keeps
  // the test independent of what ran before.
  core::LOGIN_WINDOW_AGENT = false;
  auto log = std::make_shared<InjectorLog>();
  InputServices services{testsupport::fake_injector_factory(log),
                         [] { return std::optional<DisplayRect>(); }};
  auto [sender, receiver] = core::make_queue<InputEvent>();
  send_input(sender, key(Key::Kind::Shift, true));
  send_input(sender, InputEvent::MouseButton{protocol::MouseButton::Left, true});
  send_input(sender, key(Key::character(U'a'), true));
  send_input(sender, key(Key::character(U'a'), false));
  send_input(sender, InputEvent::MouseButton{protocol::MouseButton::Right, true});
  send_input(sender, InputEvent::MouseButton{protocol::MouseButton::Right, false});
  // run_input_thread runs on the test's own thread here, so the queue has to be closed first. It
  // works through the six waiting events, sees the end and returns; with the sender still open it
  // would wait for more.
  sender.reset();
  run_input_thread(false, std::move(receiver), services);
  // Shift and the left button are still down at the end, and are let go in that order. 'a' and the
  // right button were released by their own events and must not get a second release.
  Calls want = {"key 56 down",       "button left down", "key 0 down", "key 0 up",
                "button right down", "button right up",  "key 56 up",  "button left up"};
  EXPECT_EQ(log->take(), want);
}

TEST(InputThread, LogOnlyModeLogsEventsAndAppliesNothing) {
  testsupport::LogCapture log;
  auto injector_log = std::make_shared<InjectorLog>();
  auto sender = spawn_input_thread(true, {testsupport::fake_injector_factory(injector_log), {}});
  ASSERT_TRUE(sender);
  send_input(*sender, key(Key::Kind::Shift, true));
  send_input(*sender, InputEvent::Text{"say \"hi\"\n"});
  sender->reset();
  // The lines come from another thread. This polls for at most 200 × 10 ms = 2 seconds and leaves
  // the verdict to the checks below.
  for (int i = 0; i < 200 && log.count("input (not applied)") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.count("input (not applied): Key { key: Shift, down: true }"), 1u) << log.text();
  EXPECT_EQ(log.count("input (not applied): Text { text: \"say \\\"hi\\\"\\n\" }"), 1u) << log.text();
  // No injector was created at all, so this mode works without any permission to control the
  // computer.
  EXPECT_EQ(injector_log->prompts.size(), 0u);
  // A closed queue swallows events silently.
  send_input(*sender, key(Key::Kind::Shift, false));
}

TEST(InputEventDebugForm, ReadsLikeTheLogShowsIt) {
  // Whole numbers keep their ".0" and very small ones switch to an exponent. Escaping depends on
  // the place: a single quote is escaped inside Char, a double quote inside Text.
  struct Case {
    InputEvent event;
    std::string want;
  } cases[] = {
      {move(0.5f, 0.25f), "MouseMove { x: 0.5, y: 0.25 }"},
      {move(1, 0), "MouseMove { x: 1.0, y: 0.0 }"},
      {move(0.1f, 1e-5f), "MouseMove { x: 0.1, y: 1e-5 }"},
      {InputEvent::MouseButton{protocol::MouseButton::Left, true},
       "MouseButton { button: Left, down: true }"},
      {InputEvent::Scroll{0, -1}, "Scroll { dx: 0.0, dy: -1.0 }"},
      {key(Key::Kind::Shift, false), "Key { key: Shift, down: false }"},
      {key(Key::Kind::PageUp, true), "Key { key: PageUp, down: true }"},
      {key(Key::character(U'a'), true), "Key { key: Char('a'), down: true }"},
      {key(Key::character(U'\''), true), "Key { key: Char('\\''), down: true }"},
      {key(Key::function(5), false), "Key { key: F(5), down: false }"},
      {InputEvent::Text{"a\"b\\"}, "Text { text: \"a\\\"b\\\\\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.event), c.want);
}

}  // namespace
