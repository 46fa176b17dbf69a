#pragma once
// The scripted mouse and keyboard input that the window-less viewer sends once connected with
// --send-test-input, steered by environment variables:
//   TOVANEL_TEST_MOVE    "x,y": one pointer move, nothing else;
//   TOVANEL_TEST_CLICKS  "x,y[,right];...": a click at each place (left unless "right");
//   TOVANEL_TEST_KEYS    characters pressed one by one (with TOVANEL_TEST_CLICKS);
//   TOVANEL_TEST_TEXT    text typed as a whole.
// Without TOVANEL_TEST_MOVE and TOVANEL_TEST_CLICKS a default script clicks the middle of the
// picture, types a text and presses Enter and "a". Positions are fractions 0 to 1.

#include "protocol/input_event.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovanel::shell {

// The variables; one that is unset or not valid UTF-8 text is none.
struct TestInputVariables {
  std::optional<std::string> move;
  std::optional<std::string> clicks;
  std::optional<std::string> keys;
  std::optional<std::string> text;
};

TestInputVariables test_input_variables_from_environment();

// One step: an event to send, or a pause before the next.
using TestInputStep = std::variant<protocol::InputEvent, std::chrono::milliseconds>;

std::vector<TestInputStep> test_input_script(const TestInputVariables& variables);

// Runs `steps` on this thread: each event goes to `send`, and each pause is spent in slices of at
// most `slice`, with `between` called after every slice, so that the caller keeps watching the
// session (for its first picture) while the script runs.
void run_test_input(std::vector<TestInputStep> steps, const std::function<void(protocol::InputEvent)>& send,
                    std::chrono::milliseconds slice, const std::function<void()>& between);

}  // namespace tovanel::shell
