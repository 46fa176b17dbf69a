#pragma once
// A clipboard in memory: the text (none stands for contents that are not text, such as a
// picture) and a change count that grows with every change, ours or "another application's".

#include "platform/pasteboard.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovanel::testsupport {

struct FakeClipboard {
  std::mutex mutex;
  std::optional<std::string> text;
  std::int64_t count = 0;
  int sets = 0;
  bool fail_sets = false;

  // Another application copies something (a picture when `t` is none).
  void copy(std::optional<std::string> t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
    ++count;
  }
  std::optional<std::string> read() {
    std::lock_guard lock(mutex);
    return text;
  }
  int set_calls() {
    std::lock_guard lock(mutex);
    return sets;
  }
};

class FakePasteboard final : public platform::Pasteboard {
 public:
  explicit FakePasteboard(std::shared_ptr<FakeClipboard> c) : c_(std::move(c)) {}
  core::Result<std::string> get_text() override {
    std::lock_guard lock(c_->mutex);
    if (!c_->text) return core::Error("the clipboard holds no text");
    return *c_->text;
  }
  core::Status set_text(std::string_view text) override {
    std::lock_guard lock(c_->mutex);
    ++c_->sets;
    if (c_->fail_sets) return core::Error("the fake refuses");
    c_->text = std::string(text);
    ++c_->count;
    return {};
  }
  std::int64_t change_count() override {
    std::lock_guard lock(c_->mutex);
    return c_->count;
  }
  bool connected() const override { return true; }

 private:
  std::shared_ptr<FakeClipboard> c_;
};

}  // namespace tovanel::testsupport
