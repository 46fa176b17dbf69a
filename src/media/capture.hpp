#pragma once
// Pictures for the host's encode thread: a real display (`ScreenCapture`) or the generated test
// picture (`TestPattern`), both behind `FrameSource`. While a display is captured its place in
// the desktop (`DisplayRect`) is published, so that input injection can map the viewer's
// pointer fractions onto it.
//
// A stopped capture is parked per display with its recorder stopped; the next capture of the
// same display takes it back, so its last picture can be sent again at once.
//
// Locks: the display-rect lock guards the shared rectangle, the capture lock the parked
// captures. Where both are needed the display-rect lock is taken first. Neither is held across
// a call into the display system.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "platform/display.hpp"
#include "protocol/control.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::media {

// One picture: R,G,B,A bytes, rows of width*4 bytes with nothing between them, top row first.
using CapturedFrame = platform::Picture;

// A display's place in the global desktop space (X11: root-window pixels).
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// Saturating conversion: x and y clamp to the 32-bit signed range, width and height to
// 0..4294967295; not-a-number gives 0.
DisplayRect display_rect_from_bounds(const platform::DisplayBounds& bounds);

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next picture, or none when `timeout` passed without one.
  virtual std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) = 0;
  // The size its pictures will have, known before the first of them arrives.
  virtual PictureSize picture_size() const = 0;
};

// The generated test picture: 1280x720, eight colour bars and a white square that moves 12
// pixels per picture, one picture every 50 ms.
class TestPattern final : public FrameSource {
 public:
  static constexpr std::uint32_t width = 1280;
  static constexpr std::uint32_t height = 720;

  // The first picture is due at `first_due`.
  explicit TestPattern(std::chrono::steady_clock::time_point first_due = std::chrono::steady_clock::now());
  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override;
  PictureSize picture_size() const override { return {width, height}; }

  // The k-th picture (k counts from 1).
  static CapturedFrame picture(std::uint32_t k);
  // Left column of the square in the k-th picture.
  static std::uint32_t square_left(std::uint32_t k) { return (12u * k) % 1160u; }

 private:
  std::chrono::nanoseconds interval_ = std::chrono::milliseconds(50);
  std::chrono::steady_clock::time_point next_;
  std::uint32_t count_ = 0;
};

namespace detail {
struct CaptureState;
struct CaptureParts;
}  // namespace detail

// A real display. Dropping it stops its recorder and parks it.
class ScreenCapture final : public FrameSource {
 public:
  ScreenCapture(std::shared_ptr<detail::CaptureState> state, std::unique_ptr<detail::CaptureParts> parts);
  ~ScreenCapture() override;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override;
  PictureSize picture_size() const override;
  DisplayRect rect() const;

 private:
  std::shared_ptr<detail::CaptureState> state_;
  std::unique_ptr<detail::CaptureParts> parts_;
};

// Capture of the displays of one display system, with the process-wide state of that system:
// the shared display rectangle and the parked captures.
class Capturer {
 public:
  explicit Capturer(std::shared_ptr<platform::DisplaySystem> system);

  // The test picture when `test_pattern` is set; otherwise the display at `index` (counted from
  // 0), or the main display when none is given or the index is out of range. Blocking.
  core::Result<std::unique_ptr<FrameSource>> start_capture(bool test_pattern,
                                                           std::optional<std::uint32_t> index);
  // The rectangle of the display being captured, or else that of the main display.
  std::optional<DisplayRect> shared_display_rect();
  // Every display, in the system's order; empty when they cannot be listed.
  std::vector<protocol::DisplayInfo> list_displays();
  // How many stopped captures wait to be taken back.
  std::size_t parked_count() const;

 private:
  std::shared_ptr<detail::CaptureState> state_;
};

protocol::DisplayInfo display_info(std::uint32_t index, const platform::DisplayDesc& display);

// The process's own capturer, on the X display named by $DISPLAY.
Capturer& process_capturer();

// Shorthands for the process's capturer.
core::Result<std::unique_ptr<FrameSource>> start_capture(bool test_pattern,
                                                         std::optional<std::uint32_t> index);
std::optional<DisplayRect> shared_display_rect();
std::vector<protocol::DisplayInfo> list_displays();

}  // namespace tovanel::media
