/*
 * Records input at two levels. FakeInjector stands at the level of pointer, key and text
 * operations and writes into an InjectorLog, which the test shares with the factory and with each
 * injector the factory makes. FakeSystemPoster stands lower, at single system events, and keeps
 * its posts in itself without a lock. In both, take() hands over the lines so far and leaves the
 * list empty, so the next check sees only what came after.
 */
#pragma once
// Fakes of the platform's input posting: they record what would have been posted, one line
// per call, and fail when told to.

#include "platform/input.hpp"

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovanel::testsupport {

// Held by shared_ptr, so the calls outlive the injector that made them.
struct InjectorLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  int creations = 0;
  std::vector<bool> prompts;  // permission_prompt of each creation attempt
  int failing_creations = 0;  // this many creation attempts fail
  bool fail_ops = false;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakeInjector final : public platform::InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<InjectorLog> log) : log_(std::move(log)) {}

  core::Status move_pointer(std::int32_t x, std::int32_t y) override {
    return record("move " + std::to_string(x) + " " + std::to_string(y));
  }
  core::Status button(platform::PointerButton b, bool down) override {
    // Whatever is neither left nor middle is written as "right".
    const char* name = b == platform::PointerButton::left     ? "left"
                       : b == platform::PointerButton::middle ? "middle"
                                                              : "right";
    return record(std::string("button ") + name + (down ? " down" : " up"));
  }
  core::Status scroll(std::int32_t delta, platform::ScrollAxis axis) override {
    return record("scroll " + std::to_string(delta) +
                  (axis == platform::ScrollAxis::vertical ? " vertical" : " horizontal"));
  }
  core::Status key(std::uint16_t code, bool down) override {
    return record("key " + std::to_string(code) + (down ? " down" : " up"));
  }
  core::Status character_key(char32_t c, bool down) override {
    // The code point is written in decimal: 'A' gives "char U+65 down".
    return record("char U+" + std::to_string(static_cast<unsigned>(c)) + (down ? " down" : " up"));
  }
  core::Status type_text(std::string_view utf8) override { return record("text " + std::string(utf8)); }
  platform::DisplaySize main_display_size() override { return {1920, 1080}; }

 private:
  core::Status record(std::string call) {
    // The call is logged before the failure is decided, so refused operations appear in the log
    // too.
    log_->add(std::move(call));
    if (log_->fail_ops) return core::Error("refused by the fake");
    return {};
  }
  std::shared_ptr<InjectorLog> log_;
};

// A factory for `InputServices::create_injector` that makes fakes writing into `log`.
inline auto fake_injector_factory(std::shared_ptr<InjectorLog> log) {
  return [log](const platform::InjectorSettings& settings)
             -> core::Result<std::unique_ptr<platform::InputInjector>> {
    // Held until the lambda returns. The mutex is not recursive, so nothing called from here may
    // use add() or take().
    std::lock_guard lock(log->mutex);
    log->prompts.push_back(settings.permission_prompt);
    // Counts down per attempt: with 2, the first two attempts fail and the third succeeds, leaving
    // three entries in prompts and creations at 1.
    if (log->failing_creations > 0) {
      --log->failing_creations;
      return core::Error("not allowed to control the computer");
    }
    ++log->creations;
    return std::unique_ptr<platform::InputInjector>(std::make_unique<FakeInjector>(log));
  };
}

// Records every post as "hid <type> code=<code> flags=<hex> opt=<options> at <x>,<y>",
// "cg mouse <type> button=<b> at <x>,<y>" or "cg key <code> down|up".
class FakeSystemPoster final : public platform::SystemEventPoster {
 public:
  bool source = true;
  std::uint64_t hid_connection = 7;
  // Returned for every HID post; a post is recorded whatever this is set to.
  std::uint32_t hid_result = platform::hid_event::result_ok;
  int source_creations = 0;
  int hid_opens = 0;
  std::vector<std::string> posts;

  bool create_event_source() override {
    // Counted before the answer, so attempts with source set to false are included.
    ++source_creations;
    return source;
  }
  std::uint64_t open_hid_connection() override {
    ++hid_opens;
    return hid_connection;
  }
  std::uint32_t post_hid_event(std::uint64_t, std::uint32_t type, const platform::HidEventData& data,
                               std::uint32_t flags, std::uint32_t options, std::int16_t x,
                               std::int16_t y) override {
    // The connection argument is left out of the line. Flags carry a 0x prefix, so 256 is written
    // as "flags=0x100".
    posts.push_back(fmt::format("hid {} code={} flags={:#x} opt={} at {},{}", type, data.key_code(), flags,
                                options, x, y));
    return hid_result;
  }
  void post_mouse_event(std::uint32_t type, std::uint32_t button, double x, double y) override {
    posts.push_back(fmt::format("cg mouse {} button={} at {},{}", type, button, x, y));
  }
  void post_keyboard_event(std::uint16_t code, bool down) override {
    posts.push_back(fmt::format("cg key {} {}", code, down ? "down" : "up"));
  }
  std::vector<std::string> take() { return std::exchange(posts, {}); }
};

}  // namespace tovanel::testsupport
