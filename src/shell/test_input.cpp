/*
 * Turns the test variables into a flat list of events and pauses, then plays that list on the
 * calling thread. The whole script is built before anything is sent, so playing it needs no
 * variables. A readable move makes a script of its own, missing clicks select the default script,
 * and otherwise the keys and the text follow the clicks.
 */
#include "shell/test_input.hpp"

#include "core/utf8.hpp"
#include "shell/numbers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace tovanel::shell {

namespace {

using namespace std::chrono_literals;
using protocol::InputEvent;
using protocol::Key;

constexpr auto STEP_PAUSE = 400ms;
constexpr auto CLICK_PAUSE = 900ms;
constexpr auto KEY_PAUSE = 150ms;
constexpr std::string_view DEFAULT_TEXT = "hello from tovanel";

// The Unicode White_Space characters.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Without the white space at both ends.
std::string_view trim(std::string_view s) {
  // `begin` starts at the far end and `end` at 0, so a text of white space alone never brings them
  // together and gives an empty view. The scan goes by whole characters because some white space,
  // such as U+3000, takes several bytes.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    if (!white_space(core::utf8::next(s, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// Keeps empty parts: "a;;b" gives three, and an empty text gives one empty part. The views point
// into the text behind `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void click(std::vector<TestInputStep>& steps, protocol::MouseButton button) {
  steps.emplace_back(InputEvent::MouseButton{button, true});
  steps.emplace_back(InputEvent::MouseButton{button, false});
}

void press(std::vector<TestInputStep>& steps, Key key) {
  steps.emplace_back(InputEvent::Key{key, true});
  steps.emplace_back(InputEvent::Key{key, false});
}

}  // namespace

TestInputVariables test_input_variables_from_environment() {
  return {variable("TOVANEL_TEST_MOVE"), variable("TOVANEL_TEST_CLICKS"), variable("TOVANEL_TEST_KEYS"),
          variable("TOVANEL_TEST_TEXT")};
}

std::vector<TestInputStep> test_input_script(const TestInputVariables& v) {
  std::vector<TestInputStep> steps;
  steps.emplace_back(STEP_PAUSE);

  // A move without a comma or with an unreadable number counts as unset: the script goes on to the
  // clicks or the default.
  if (v.move) {
    const auto comma = v.move->find(',');
    if (comma != std::string::npos) {
      const std::string_view text = *v.move;
      const auto x = parse_f32(trim(text.substr(0, comma)));
      const auto y = parse_f32(trim(text.substr(comma + 1)));
      if (x && y) {
        steps.emplace_back(InputEvent::MouseMove{*x, *y});
        steps.emplace_back(STEP_PAUSE);
        return steps;
      }
    }
  }

  // Clicks that are set but empty do not select the default script. Their single empty entry is
  // skipped below, which leaves a script of only the keys and the text.
  if (!v.clicks) {
    steps.emplace_back(InputEvent::MouseMove{0.5f, 0.5f});
    steps.emplace_back(STEP_PAUSE);
    click(steps, protocol::MouseButton::Left);
    steps.emplace_back(STEP_PAUSE);
    steps.emplace_back(InputEvent::Text{v.text.value_or(std::string(DEFAULT_TEXT))});
    steps.emplace_back(STEP_PAUSE);
    press(steps, Key::named(Key::Kind::Enter));
    steps.emplace_back(STEP_PAUSE);
    press(steps, Key::character(U'a'));
    return steps;
  }

  for (std::string_view entry : split(*v.clicks, ';')) {
    std::vector<std::string_view> parts;
    for (auto part : split(entry, ',')) parts.push_back(trim(part));
    // An entry without two readable numbers is left out and the rest still count:
    // "0.2,0.3,right;x;0.5,0.5" gives a right click and then a left one.
    if (parts.size() < 2) continue;
    const auto x = parse_f32(parts[0]), y = parse_f32(parts[1]);
    if (!x || !y) continue;
    steps.emplace_back(InputEvent::MouseMove{*x, *y});
    steps.emplace_back(STEP_PAUSE);
    click(steps, parts.size() > 2 && parts[2] == "right" ? protocol::MouseButton::Right
                                                         : protocol::MouseButton::Left);
    steps.emplace_back(CLICK_PAUSE);
  }
  if (v.keys) {
    // `next` moves `pos` past one whole character, so a character of several bytes is still one
    // key press.
    for (std::size_t pos = 0; pos < v.keys->size();) {
      press(steps, Key::character(core::utf8::next(*v.keys, pos)));
      steps.emplace_back(KEY_PAUSE);
    }
    steps.emplace_back(STEP_PAUSE);
  }
  if (v.text) {
    steps.emplace_back(InputEvent::Text{*v.text});
    steps.emplace_back(STEP_PAUSE);
  }
  return steps;
}

void run_test_input(std::vector<TestInputStep> steps, const std::function<void(protocol::InputEvent)>& send,
                    std::chrono::milliseconds slice, const std::function<void()>& between) {
  for (auto& step : steps) {
    if (auto* event = std::get_if<InputEvent>(&step)) {
      send(std::move(*event));
      continue;
    }
    // A pause of 400 ms with a slice of 150 ms sleeps 150, 150 and 100 ms. The slice must be above
    // zero, or `left` would never run out.
    for (auto left = std::get<std::chrono::milliseconds>(step); left > 0ms; left -= slice) {
      std::this_thread::sleep_for(std::min(left, slice));
      between();
    }
  }
}

}  // namespace tovanel::shell
