/*
 * Keeps a display system in memory. Each successful create_recorder files a shared log in the
 * system, and the recorder it returns writes its starts and stops there, while the test reads the
 * same log and sends pictures through the sender kept in it. The error fields are looked at on
 * each call, so a test can set or clear them between calls.
 */
#pragma once
// A display system for unit tests: the test sets the displays, makes listing or recorders
// fail, and pushes pictures into a recorder's channel itself.

#include "platform/display.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::testing {

// Owned jointly by the recorder and the system's list, so the counts can still be read after the
// recorder is destroyed.
struct FakeRecorderLog {
  std::uint32_t display_id = 0;
  int starts = 0;
  int stops = 0;
  bool running = false;
  core::Sender<platform::Picture> frames;
};

class FakeDisplaySystem final : public platform::DisplaySystem {
 public:
  std::vector<platform::DisplayDesc> displays;
  std::optional<std::string> list_error;
  std::optional<std::string> create_error;
  std::optional<std::string> start_error;  // every start fails while set
  std::vector<std::shared_ptr<FakeRecorderLog>> recorders;

  core::Result<std::vector<platform::DisplayDesc>> list() override {
    if (list_error) return core::Error(*list_error);
    return displays;
  }

  core::Result<std::unique_ptr<platform::DisplayRecorder>> create_recorder(
      std::uint32_t display_id, const platform::RecorderOptions&,
      core::Sender<platform::Picture> frames) override {
    // A refused creation returns before a log is added, so recorders holds successful creations
    // only.
    if (create_error) return core::Error(*create_error);
    auto log = std::make_shared<FakeRecorderLog>();
    log->display_id = display_id;
    log->frames = std::move(frames);
    recorders.push_back(log);
    return std::unique_ptr<platform::DisplayRecorder>(std::make_unique<Recorder>(this, log));
  }

 private:
  class Recorder final : public platform::DisplayRecorder {
   public:
    Recorder(FakeDisplaySystem* system, std::shared_ptr<FakeRecorderLog> log)
        : system_(system), log_(std::move(log)) {}
    core::Status start() override {
      // Read through the system, so setting the error also affects recorders already made, and the
      // system must outlive them. A refused start leaves starts and running as they were.
      if (system_->start_error) return core::Error(*system_->start_error);
      ++log_->starts;
      log_->running = true;
      return {};
    }
    core::Status stop() override {
      // Counted even when nothing is running, so stopping twice shows as 2.
      ++log_->stops;
      log_->running = false;
      return {};
    }

   private:
    FakeDisplaySystem* system_;
    std::shared_ptr<FakeRecorderLog> log_;
  };
};

inline platform::DisplayDesc fake_display(std::uint32_t id, double x, double y, double w, double h,
                                          bool main = false, std::optional<std::string> name = std::nullopt) {
  platform::DisplayDesc d;
  d.id = id;
  // Without a name, id 3 becomes "Display 3", with model 1003.
  d.name = name ? name : std::optional<std::string>("Display " + std::to_string(id));
  d.bounds = {x, y, w, h};
  d.main = main;
  d.model = 1000 + id;
  return d;
}

// A small picture whose every byte is `value`.
inline platform::Picture flat_picture(std::uint8_t value, std::uint32_t w = 4, std::uint32_t h = 2) {
  return {std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, value), w, h};
}

}  // namespace tovanel::testing
