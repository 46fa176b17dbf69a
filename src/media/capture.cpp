/*
 * Delivers pictures of a display, or of a generated moving pattern, through one `FrameSource`
 * interface. `Capturer` chooses the display, publishes its rectangle in the shared state and
 * either revives the parked recorder of that display or creates a new one; the recorder feeds a
 * bounded queue that `ScreenCapture::next_frame` drains. Destroying a `ScreenCapture` stops its
 * recorder and parks recorder, queue and last picture together for the next start. Captures share
 * ownership of the state, so they can still park there after their `Capturer` is gone.
 */
#include "media/capture.hpp"

#include "core/log.hpp"
#include "platform/x11/x11_display.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace tovanel::media {

using core::Error;
using core::Result;

namespace detail {

// What a capture holds; parked as a whole while the capture is stopped.
struct CaptureParts {
  // Parked parts are found again by this id, not by the display's position in a listing.
  std::uint32_t display_id = 0;
  DisplayRect rect;
  core::Receiver<CapturedFrame> frames;
  // Copy of the newest picture handed out. It survives parking, so a restarted capture has
  // something to show at once.
  std::optional<CapturedFrame> last;
  std::unique_ptr<platform::DisplayRecorder> recorder;
  // Set on a restart when `last` holds a picture; the first `next_frame` after it clears the flag
  // and returns `last`.
  bool resend_last = false;
};

struct CaptureState {
  std::shared_ptr<platform::DisplaySystem> system;

  std::mutex rect_mutex;  // the display-rect lock; taken before capture_mutex
  // Rectangle published by the latest start; while it is empty, `shared_display_rect` falls back
  // to asking the system.
  std::optional<DisplayRect> shared_rect;

  mutable std::mutex capture_mutex;  // the capture lock
  // Parts are owned either by this list or by one `ScreenCapture`, never by both.
  std::vector<std::unique_ptr<CaptureParts>> parked;
};

}  // namespace detail

namespace {

// Up to 16 MB per picture: a few waiting pictures are enough, next_frame keeps only the newest.
constexpr std::size_t frame_channel_depth = 3;

auto logger() {
  return core::logger("tovanel::capture");
}

// Converting an out-of-range double to an integer is undefined behaviour, so the limits are tested
// first. NaN needs its own test because it fails both comparisons and would reach the cast.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The display at `index`, else the main one, else the first.
const platform::DisplayDesc* choose_display(const std::vector<platform::DisplayDesc>& displays,
                                            std::optional<std::uint32_t> index) {
  // The result points into `displays`, so the caller must keep that vector alive and unchanged.
  // With two displays, index 5 is out of range and falls through to the main one.
  if (displays.empty()) return nullptr;
  if (index && *index < displays.size()) return &displays[*index];
  auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.main; });
  return main != displays.end() ? &*main : &displays.front();
}

std::string model_text(const platform::DisplayDesc& d) {
  return "Display #" + std::to_string(d.model);
}

}  // namespace

DisplayRect display_rect_from_bounds(const platform::DisplayBounds& b) {
  return {saturate_i32(b.x), saturate_i32(b.y), saturate_u32(b.width), saturate_u32(b.height)};
}

protocol::DisplayInfo display_info(std::uint32_t index, const platform::DisplayDesc& display) {
  return {index, display.name.value_or(model_text(display)), saturate_u32(display.bounds.width),
          saturate_u32(display.bounds.height), display.main};
}

// ---- TestPattern ----

TestPattern::TestPattern(std::chrono::steady_clock::time_point first_due) : next_(first_due) {}

std::optional<CapturedFrame> TestPattern::next_frame(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (next_ > now) {
    auto wait = next_ - now;
    if (timeout < wait) {
      // `next_` stays as it is: with 30 ms to go and a time-out of 10 ms, the call sleeps 10 ms,
      // returns nothing, and the picture is still due 20 ms later.
      std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    std::this_thread::sleep_for(wait);
  }
  // From the previous deadline, so a late caller catches up without sleeping.
  next_ += interval_;
  ++count_;
  return picture(count_);
}

CapturedFrame TestPattern::picture(std::uint32_t k) {
  static constexpr std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                              {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  CapturedFrame f;
  f.width = width;
  f.height = height;
  f.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  std::uint8_t* row0 = f.rgba.data();
  for (std::uint32_t x = 0; x < width; ++x) {
    // Eight bars of 160 pixels reach x = 1279, so `width` must not exceed 1280.
    const auto& c = bars[x / 160];
    std::uint8_t* p = row0 + x * 4;
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
    p[3] = 255;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 1; y < height; ++y) std::copy_n(row0, row_bytes, row0 + y * row_bytes);
  // The white square is 120 pixels wide, so its left edge must be at most `width` - 120, or the
  // fill would run into the next row.
  const std::uint32_t left = square_left(k);
  for (std::uint32_t y = 300; y < 420; ++y)
    std::fill_n(row0 + y * row_bytes + left * 4, 120 * 4, std::uint8_t{255});
  return f;
}

// ---- ScreenCapture ----

ScreenCapture::ScreenCapture(std::shared_ptr<detail::CaptureState> state,
                             std::unique_ptr<detail::CaptureParts> parts)
    : state_(std::move(state)), parts_(std::move(parts)) {}

ScreenCapture::~ScreenCapture() {
  // The recorder stops before any lock is taken; a failure to stop changes nothing here.
  (void)parts_->recorder->stop();
  std::lock_guard rect_lock(state_->rect_mutex);
  // A later capture may have published another rectangle meanwhile, and that one must stay.
  if (state_->shared_rect == parts_->rect) state_->shared_rect.reset();
  std::lock_guard capture_lock(state_->capture_mutex);
  // The receiver is parked along with its recorder, so the pair stays connected and a restart
  // needs no new queue.
  state_->parked.push_back(std::move(parts_));
}

DisplayRect ScreenCapture::rect() const {
  return parts_->rect;
}

PictureSize ScreenCapture::picture_size() const {
  return {parts_->rect.width, parts_->rect.height};
}

std::optional<CapturedFrame> ScreenCapture::next_frame(std::chrono::nanoseconds timeout) {
  auto& p = *parts_;
  if (p.resend_last) {
    p.resend_last = false;
    // Answers without waiting and leaves the queue alone; pictures already in it are for the next
    // call.
    return p.last;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  CapturedFrame newest;
  auto got = p.frames.receive_for(timeout, newest);
  if (got != core::Receiver<CapturedFrame>::Wait::item) {
    // A channel closed by the recorder answers at once; still honour the caller's time-out.
    if (got == core::Receiver<CapturedFrame>::Wait::closed) std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  // Hand out the newest picture only: a slow encoder must not fall behind the screen.
  while (auto more = p.frames.try_receive()) newest = std::move(*more);
  // Kept as well as returned, since a restart after parking resends it.
  p.last = std::move(newest);
  return p.last;
}

// ---- Capturer ----

Capturer::Capturer(std::shared_ptr<platform::DisplaySystem> system)
    : state_(std::make_shared<detail::CaptureState>()) {
  state_->system = std::move(system);
}

Result<std::unique_ptr<FrameSource>> Capturer::start_capture(bool test_pattern,
                                                             std::optional<std::uint32_t> index) {
  // The pattern touches no shared state, so the published rectangle keeps its value.
  if (test_pattern) return std::unique_ptr<FrameSource>(std::make_unique<TestPattern>());

  auto displays = state_->system->list();
  if (!displays) return std::move(displays).error().context("could not list displays");
  const platform::DisplayDesc* chosen = choose_display(*displays, index);
  if (chosen == nullptr) return Error("no display found");

  DisplayRect rect = display_rect_from_bounds(chosen->bounds);
  {
    std::lock_guard lock(state_->rect_mutex);
    state_->shared_rect = rect;
  }
  // The logged number is the requested index counted from 1, or 0 when none was given. It may
  // differ from the display chosen by fallback.
  logger()->info("sharing screen {} of {} at ({}, {}, {}, {}) ({})", index ? *index + 1 : 0, displays->size(),
                 rect.x, rect.y, rect.width, rect.height, model_text(*chosen));

  std::unique_ptr<detail::CaptureParts> parts;
  {
    std::lock_guard lock(state_->capture_mutex);
    auto it = std::find_if(state_->parked.begin(), state_->parked.end(),
                           [&](const auto& p) { return p->display_id == chosen->id; });
    if (it != state_->parked.end()) {
      // Removing the entry under the lock keeps two concurrent starts from taking the same
      // recorder. The lock is released before the recorder starts.
      parts = std::move(*it);
      state_->parked.erase(it);
    }
  }

  if (parts) {
    // Pictures taken while parked are stale; the last one handed out is sent again at once.
    while (parts->frames.try_receive()) {
    }
    parts->resend_last = parts->last.has_value();
    // The display may have moved or changed size while the parts were parked. The destructor also
    // compares this value with the published one.
    parts->rect = rect;
    auto started = parts->recorder->start();
    // On failure the parts are destroyed instead of being parked again, so the next start for this
    // display creates a new recorder.
    if (!started) return std::move(started).error().context("could not restart screen capture");
  } else {
    auto [sender, receiver] = core::make_bounded_queue<CapturedFrame>(frame_channel_depth);
    auto recorder =
        state_->system->create_recorder(chosen->id, platform::RecorderOptions{}, std::move(sender));
    if (!recorder) return std::move(recorder).error().context("could not start screen capture");
    auto started = (*recorder)->start();
    if (!started) return std::move(started).error().context("could not start screen capture");
    parts = std::make_unique<detail::CaptureParts>();
    parts->display_id = chosen->id;
    parts->rect = rect;
    parts->frames = std::move(receiver);
    parts->recorder = std::move(*recorder);
  }
  return std::unique_ptr<FrameSource>(std::make_unique<ScreenCapture>(state_, std::move(parts)));
}

std::optional<DisplayRect> Capturer::shared_display_rect() {
  {
    std::lock_guard lock(state_->rect_mutex);
    if (state_->shared_rect) return state_->shared_rect;
  }
  // The rectangle lock is already released here, so a slow listing does not hold up a capture that
  // starts or ends.
  auto displays = state_->system->list();
  if (!displays) return std::nullopt;
  const platform::DisplayDesc* main = choose_display(*displays, std::nullopt);
  if (main == nullptr) return std::nullopt;
  return display_rect_from_bounds(main->bounds);
}

// Each entry's index is its position in this listing. `start_capture` applies the index to a fresh
// listing, so a display added or removed in between can shift it. A failed listing gives an empty
// result.
std::vector<protocol::DisplayInfo> Capturer::list_displays() {
  std::vector<protocol::DisplayInfo> out;
  auto displays = state_->system->list();
  if (!displays) return out;
  for (std::size_t i = 0; i < displays->size(); ++i)
    out.push_back(display_info(static_cast<std::uint32_t>(i), (*displays)[i]));
  return out;
}

std::size_t Capturer::parked_count() const {
  std::lock_guard lock(state_->capture_mutex);
  return state_->parked.size();
}

// Created on first use, which C++ makes thread-safe for a local static. The free functions below
// go through it and so share one rectangle and one set of parked captures.
Capturer& process_capturer() {
  static Capturer capturer(platform::x11::make_x11_display_system());
  return capturer;
}

Result<std::unique_ptr<FrameSource>> start_capture(bool test_pattern, std::optional<std::uint32_t> index) {
  return process_capturer().start_capture(test_pattern, index);
}

std::optional<DisplayRect> shared_display_rect() {
  return process_capturer().shared_display_rect();
}

std::vector<protocol::DisplayInfo> list_displays() {
  return process_capturer().list_displays();
}

}  // namespace tovanel::media
