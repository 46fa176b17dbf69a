/*
 * Tests the picture sources and the capturer that hands them out. The generated pattern is checked
 * by pixel and by clock; screen captures run on a fake display system whose recorders the tests
 * feed with pictures. Starting a capture chooses a display, publishes its rectangle, and makes a
 * recorder or takes back a parked one; destroying the source stops the recorder and parks it. The
 * order in which sources are started and reset therefore decides what the later checks see.
 */
#include "media/capture.hpp"

#include "media/fake_display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace tovanel::media {
namespace {

using namespace std::chrono_literals;
using testing::fake_display;
using testing::FakeDisplaySystem;
using testing::flat_picture;

// Rows are packed without padding at 4 bytes a pixel: in a picture 1280 wide, (12, 300) starts at
// byte (300 * 1280 + 12) * 4 = 1536048. The row product is widened to size_t before it is
// multiplied. Nothing checks the range, so x and y must lie inside the picture.
std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(TestPattern, BarsAndMovingSquare) {
  CapturedFrame f = TestPattern::picture(1);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  ASSERT_EQ(f.rgba.size(), 3'686'400u);
  const std::array<std::array<std::uint8_t, 4>, 8> bars = {{{235, 235, 235, 255},
                                                            {235, 235, 16, 255},
                                                            {16, 235, 235, 255},
                                                            {16, 235, 16, 255},
                                                            {235, 16, 235, 255},
                                                            {235, 16, 16, 255},
                                                            {16, 16, 235, 255},
                                                            {16, 16, 16, 255}}};
  for (std::uint32_t bar = 0; bar < 8; ++bar) {
    // Eight bars share 1280 columns, 160 each; testing the first and last column of a bar, such as
    // 160 and 319 for bar 1, catches an edge that is off by one.
    for (std::uint32_t x : {bar * 160, bar * 160 + 159}) {
      EXPECT_EQ(pixel(f, x, 0), bars[bar]) << "column " << x;
      EXPECT_EQ(pixel(f, x, 719), bars[bar]) << "column " << x;
    }
  }
  // First picture: the square covers columns 12..131 of rows 300..419.
  const std::array<std::uint8_t, 4> white = {255, 255, 255, 255};
  EXPECT_EQ(pixel(f, 12, 300), white);
  EXPECT_EQ(pixel(f, 131, 419), white);
  EXPECT_EQ(pixel(f, 11, 300), bars[0]);
  EXPECT_EQ(pixel(f, 132, 300), bars[0]);
  EXPECT_EQ(pixel(f, 12, 299), bars[0]);
  EXPECT_EQ(pixel(f, 12, 420), bars[0]);

  // Picture 1 starts at column 12. At 12 columns a picture, number 97 would reach 1164, past 1160,
  // the last position where a square 120 wide still fits in 1280, so it wraps to 4.
  EXPECT_EQ(TestPattern::square_left(97), 4u);
  CapturedFrame f97 = TestPattern::picture(97);
  EXPECT_EQ(pixel(f97, 4, 350), white);
  EXPECT_EQ(pixel(f97, 3, 350), bars[0]);
  // The square wraps before it could leave the picture.
  for (std::uint32_t k = 0; k < 2000; ++k) ASSERT_LE(TestPattern::square_left(k) + 120, 1280u);
}

TEST(TestPattern, PacesFromTheDeadline) {
  // Only lower bounds on time: a loaded machine may be late, never early.
  auto due = std::chrono::steady_clock::now() + 200ms;
  TestPattern pattern(due);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pattern.next_frame(10ms));  // the time-out is shorter than the wait
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10ms);
  auto first = pattern.next_frame(1s);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now(), due);
  auto second = pattern.next_frame(1s);
  ASSERT_TRUE(second);
  EXPECT_GE(std::chrono::steady_clock::now(), due + 50ms);  // from the previous deadline
  // White at the place computed for number 2 shows that the call that timed out did not use up a
  // picture number. Row 350 lies inside the square's rows.
  EXPECT_EQ(pixel(*second, TestPattern::square_left(2), 350),
            (std::array<std::uint8_t, 4>{255, 255, 255, 255}));

  // A caller that comes late gets the missed pictures without waiting: a zero time-out is
  // enough while pictures are overdue (the 3rd to the 9th are due by due + 400 ms).
  std::this_thread::sleep_until(due + 400ms);
  // Pictures are 50 ms apart, so number n is due at due + (n - 1) * 50 ms. The loop takes numbers
  // 3 to 7, the last due at due + 300 ms, which leaves a margin before the 400 ms already slept.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pattern.next_frame(0ms)) << "picture " << i + 3;
}

TEST(DisplayRect, SaturatingConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fractions are cut toward zero (10.7 gives 10, -20.2 gives -20), NaN gives 0, a negative size
  // gives 0, and values too large for the field stop at its limit. A bare cast of such
  // out-of-range doubles would be undefined behaviour.
  struct Case {
    platform::DisplayBounds bounds;
    DisplayRect rect;
  } cases[] = {
      {{10.7, -20.2, 1920.9, 1080}, {10, -20, 1920, 1080}},
      {{nan, nan, nan, nan}, {0, 0, 0, 0}},
      {{-1e12, 1e12, -5, 1e12},
       {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0,
        std::numeric_limits<std::uint32_t>::max()}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_rect_from_bounds(c.bounds), c.rect);
}

class CapturerTest : public ::testing::Test {
 protected:
  // Must stay above capturer, which is initialised from it. The test keeps its own share so that
  // it can change displays and errors between calls.
  std::shared_ptr<FakeDisplaySystem> system = std::make_shared<FakeDisplaySystem>();
  Capturer capturer{system};

  // A failed start is recorded without ending the test and gives null, so callers check the
  // pointer before they use it.
  std::unique_ptr<FrameSource> start(std::optional<std::uint32_t> index) {
    auto r = capturer.start_capture(false, index);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(CapturerTest, ChoosesTheDisplay) {
  system->displays = {fake_display(1, 0, 0, 800, 600), fake_display(2, 800, 0, 1024, 768, true),
                      fake_display(3, -640, 0, 640, 480)};
  // The index is a position in the list, not a display id: 2 selects id 3. No index, or one past
  // the end such as 3 or 1000, falls back to the main display, id 2.
  struct Case {
    std::optional<std::uint32_t> index;
    std::uint32_t display_id;
  } cases[] = {{0, 1}, {2, 3}, {std::nullopt, 2}, {3, 2}, {1000, 2}};
  for (const auto& c : cases) {
    auto source = start(c.index);
    ASSERT_TRUE(source);
    // The cases that choose display 2 come last on purpose of this check: its recorder is parked
    // when a round ends and taken back in the next, so back() still names it.
    EXPECT_EQ(system->recorders.back()->display_id, c.display_id);
    auto* screen = dynamic_cast<ScreenCapture*>(source.get());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(capturer.shared_display_rect(), screen->rect());
  }
  // None is the main display: the first is taken.
  system->displays[1].main = false;
  auto source = start(std::nullopt);
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{0, 0, 800, 600}));
}

TEST_F(CapturerTest, Failures) {
  auto test_pattern = capturer.start_capture(true, std::nullopt);
  ASSERT_TRUE(test_pattern);
  EXPECT_NE(dynamic_cast<TestPattern*>(test_pattern->get()), nullptr);
  EXPECT_FALSE(capturer.shared_display_rect());  // no displays, none published

  auto none = capturer.start_capture(false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no display found");

  system->list_error = "the display server went away";
  auto unlisted = capturer.start_capture(false, 0);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().to_string(), "could not list displays: the display server went away");
  // This call has no way to report the failure, so a listing error looks the same as having no
  // displays.
  EXPECT_TRUE(capturer.list_displays().empty());
  system->list_error.reset();

  system->displays = {fake_display(1, 100, 50, 800, 600)};
  system->start_error = "screen recording is not allowed";
  auto refused = capturer.start_capture(false, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "could not start screen capture: screen recording is not allowed");
  // Failures after the display was chosen leave its rectangle published.
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{100, 50, 800, 600}));
  system->start_error.reset();
  system->create_error = "no recorder";
  // Creation is reached only because the refused recorder was not parked; a parked one would have
  // been restarted instead.
  EXPECT_EQ(capturer.start_capture(false, 0).error().to_string(),
            "could not start screen capture: no recorder");
}

TEST_F(CapturerTest, SharedRectFollowsTheNewestCapture) {
  system->displays = {fake_display(1, 0, 0, 800, 600, true), fake_display(2, 800, 0, 1024, 768)};
  // Nothing captured: the main display's rectangle, nothing stored.
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{0, 0, 800, 600}));
  auto a = start(1);
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{800, 0, 1024, 768}));
  auto b = start(0);
  a.reset();  // A stopped after B started: B's rectangle stays
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{0, 0, 800, 600}));
  system->displays[0].main = false;
  system->displays[1].main = true;
  b.reset();  // cleared: the main display's rectangle is computed afresh
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{800, 0, 1024, 768}));
}

TEST_F(CapturerTest, NextFrameKeepsTheNewest) {
  system->displays = {fake_display(1, 0, 0, 800, 600, true)};
  auto source = start(std::nullopt);
  auto& rec = *system->recorders.back();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->next_frame(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  rec.frames.try_send(flat_picture(1));
  rec.frames.try_send(flat_picture(2));
  rec.frames.try_send(flat_picture(3));
  auto f = source->next_frame(1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba[0], 3);
  // Nothing is left: pictures 1 and 2 were dropped when 3 was returned, not kept for later calls.
  EXPECT_FALSE(source->next_frame(1ms));
}

TEST_F(CapturerTest, StoppedCaptureIsParkedAndResendsItsLastPicture) {
  system->displays = {fake_display(1, 0, 0, 800, 600, true), fake_display(2, 800, 0, 1024, 768)};
  auto source = start(0);
  // A copy, because back() will name the other display's recorder once start(1) has added one.
  auto log = system->recorders.back();
  log->frames.try_send(flat_picture(7));
  // Taking picture 7 makes it the last one handed out, which is what the restarted capture resends
  // below.
  ASSERT_TRUE(source->next_frame(1s));
  source.reset();
  EXPECT_FALSE(log->running);
  EXPECT_EQ(capturer.parked_count(), 1u);
  // Pictures that arrive while parked are never handed out.
  log->frames.try_send(flat_picture(8));

  auto other = start(1);  // another display gets a recorder of its own
  EXPECT_EQ(system->recorders.size(), 2u);
  EXPECT_EQ(capturer.parked_count(), 1u);

  auto again = start(0);
  EXPECT_EQ(system->recorders.size(), 2u);  // taken back, not made anew
  EXPECT_EQ(capturer.parked_count(), 0u);
  EXPECT_TRUE(log->running);
  EXPECT_EQ(log->starts, 2);
  auto t0 = std::chrono::steady_clock::now();
  auto resent = again->next_frame(10s);
  // The bound is far below the 10 s time-out, so a resend that waited for the time-out would fail
  // even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // at once, not after the time-out
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->rgba[0], 7);
  EXPECT_FALSE(again->next_frame(10ms));  // the picture from the parked time was discarded

  // A restart that fails gives the capture up instead of parking it again.
  again.reset();
  EXPECT_EQ(capturer.parked_count(), 1u);
  system->start_error = "refused";
  // This takes the parked recorder out before trying to start it, so the failure leaves none
  // parked.
  auto failed = capturer.start_capture(false, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "could not restart screen capture: refused");
  EXPECT_EQ(capturer.parked_count(), 0u);
}

TEST_F(CapturerTest, ListsDisplays) {
  system->displays = {fake_display(1, 0, 0, 800.5, 600, true),
                      fake_display(7, 800, 0, -3, 1e11, false, std::nullopt)};
  system->displays[1].name.reset();
  auto list = capturer.list_displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (protocol::DisplayInfo{0, "Display 1", 800, 600, true}));
  // The first field is the position in the list, not the id 7. The width -3 becomes 0 and the
  // height 1e11 stops at the largest 32-bit value. Without a name, the label is built from a
  // number that is neither the position nor the id.
  EXPECT_EQ(list[1], (protocol::DisplayInfo{1, "Display #1007", 0, 4294967295u, false}));
}

}  // namespace
}  // namespace tovanel::media
