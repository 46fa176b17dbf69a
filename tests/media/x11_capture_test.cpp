// Screen capture against a real X server: a private Xvfb with two virtual monitors side by side,
// a picture drawn on the root window by this test as an ordinary X client.

#include "media/capture.hpp"
#include "platform/x11/x11_display.hpp"
#include "support/desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tovanel::media {
namespace {

using namespace std::chrono_literals;

struct Fill {
  int x, y, w, h;
  std::uint32_t rgb;
};

// Four coloured blocks inside the right-hand monitor (x from 960), and one on the left.
constexpr Fill fills[] = {{960 + 100, 100, 200, 150, 0xff0000},
                          {960 + 300, 100, 200, 150, 0x00ff00},
                          {960 + 100, 250, 200, 150, 0x0000ff},
                          {960 + 300, 250, 200, 150, 0xc08040},
                          {50, 50, 100, 100, 0xffff00}};

class X11Capture : public ::testing::Test {
 protected:
  testsupport::XvfbServer xvfb{1920, 1080};
  ::Display* client = nullptr;

  void SetUp() override {
    ASSERT_EQ(xvfb.run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(xvfb.run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"), 0);
    client = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(client, nullptr);
    Window root = DefaultRootWindow(client);
    GC gc = XCreateGC(client, root, 0, nullptr);
    for (const auto& f : fills) {
      XSetForeground(client, gc, f.rgb);  // TrueColor 24 bit: the pixel value is 0xRRGGBB
      XFillRectangle(client, root, gc, f.x, f.y, f.w, f.h);
    }
    XFreeGC(client, gc);
    // The pointer stays out of the way, on the left-hand monitor.
    XWarpPointer(client, None, root, 0, 0, 0, 0, 700, 900);
    XSync(client, False);
  }

  void TearDown() override {
    if (client != nullptr) XCloseDisplay(client);
  }

  std::shared_ptr<platform::DisplaySystem> system(bool use_shm = true) {
    return platform::x11::make_x11_display_system({xvfb.display(), use_shm});
  }
};

std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, int x, int y) {
  const std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<std::uint8_t, 4> rgba_of(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
          static_cast<std::uint8_t>(rgb), 255};
}

// Every pixel of the right-hand blocks, and a ring around each of them, as drawn.
void expect_right_monitor_picture(const CapturedFrame& f) {
  ASSERT_EQ(f.width, 960u);
  ASSERT_EQ(f.height, 1080u);
  for (const auto& fill : fills) {
    if (fill.x < 960) continue;
    int left = fill.x - 960;
    int mismatches = 0;
    for (int y = fill.y; y < fill.y + fill.h; ++y)
      for (int x = left; x < left + fill.w; ++x) mismatches += pixel(f, x, y) != rgba_of(fill.rgb);
    EXPECT_EQ(mismatches, 0) << "block at " << fill.x << "," << fill.y;
  }
  EXPECT_EQ(pixel(f, 99, 100), rgba_of(0));  // the root window is black around the blocks
  EXPECT_EQ(pixel(f, 500, 400), rgba_of(0));
}

TEST_F(X11Capture, ListsTheMonitors) {
  ASSERT_EQ(xvfb.run("xrandr --output screen --primary"), 0);
  auto listed = system()->list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& d : *listed) names.push_back(d.name.value_or("?"));
  ASSERT_EQ(listed->size(), 3u) << ::testing::PrintToString(names);
  for (const auto& d : *listed) {
    if (d.name == "LEFT") {
      EXPECT_EQ(d.bounds.x, 0);
      EXPECT_EQ(d.bounds.width, 960);
      EXPECT_FALSE(d.main);
    } else if (d.name == "RIGHT") {
      EXPECT_EQ(d.bounds.x, 960);
      EXPECT_EQ(d.bounds.y, 0);
      EXPECT_EQ(d.bounds.width, 960);
      EXPECT_EQ(d.bounds.height, 1080);
      EXPECT_FALSE(d.main);
    } else {
      EXPECT_EQ(d.name, "screen");
      EXPECT_EQ(d.bounds.width, 1920);
      EXPECT_TRUE(d.main);
    }
  }

  Capturer capturer(system());
  auto displays = capturer.list_displays();
  ASSERT_EQ(displays.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(displays[i].index, i);
  // Without a capture running, input maps onto the primary monitor.
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{0, 0, 1920, 1080}));
}

TEST_F(X11Capture, CapturesOneMonitorAndPublishesItsRect) {
  Capturer capturer(system());
  auto displays = capturer.list_displays();
  auto right =
      std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, displays.end());

  auto source = capturer.start_capture(false, right->index);
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{960, 0, 960, 1080}));
  auto frame = (*source)->next_frame(5s);
  ASSERT_TRUE(frame);
  expect_right_monitor_picture(*frame);

  // The picture follows the screen.
  GC gc = XCreateGC(client, DefaultRootWindow(client), 0, nullptr);
  XSetForeground(client, gc, 0x102030);
  XFillRectangle(client, DefaultRootWindow(client), gc, 960 + 600, 600, 50, 50);
  XFreeGC(client, gc);
  XSync(client, False);
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    auto next = (*source)->next_frame(1s);
    seen = next && pixel(*next, 625, 625) == rgba_of(0x102030);
  }
  EXPECT_TRUE(seen);

  source->reset();
  EXPECT_EQ(capturer.parked_count(), 1u);
  // Cleared, so the rectangle is worked out afresh: Xvfb names no primary monitor here.
  EXPECT_NE(capturer.shared_display_rect(), (DisplayRect{960, 0, 960, 1080}));
}

// An encoder that falls behind: the capture channel fills up with pictures of the old screen
// while nobody takes them; the next picture handed out still shows the screen as it is now.
TEST_F(X11Capture, StillFullChannelHandsOutTheNewestPicture) {
  Capturer capturer(system());
  auto displays = capturer.list_displays();
  auto left = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.name == "LEFT"; });
  ASSERT_NE(left, displays.end());
  auto source = capturer.start_capture(false, left->index);
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE((*source)->next_frame(5s));
  // Pictures come as the monitor changes, at most 20 a second: more changes than the channel's
  // three places, each a picture of its own, and the last one the screen as it is now.
  GC gc = XCreateGC(client, DefaultRootWindow(client), 0, nullptr);
  for (std::uint32_t rgb : {0x102030u, 0x203040u, 0x304050u, 0x405060u, 0x506070u, 0x30a0f0u}) {
    XSetForeground(client, gc, rgb);
    XFillRectangle(client, DefaultRootWindow(client), gc, 800, 700, 60, 60);
    XSync(client, False);
    std::this_thread::sleep_for(120ms);
  }
  XFreeGC(client, gc);
  std::this_thread::sleep_for(300ms);
  auto frame = (*source)->next_frame(1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixel(*frame, 830, 730), rgba_of(0x30a0f0));
}

TEST_F(X11Capture, ParkedCaptureFollowsAMovedMonitor) {
  Capturer capturer(system());
  auto index_of = [&](const std::string& name) {
    auto displays = capturer.list_displays();
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.name == name; });
    return it == displays.end() ? std::optional<std::uint32_t>() : std::optional<std::uint32_t>(it->index);
  };
  auto source = capturer.start_capture(false, index_of("RIGHT"));
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE((*source)->next_frame(5s));
  source->reset();

  // RIGHT now covers just the red block and the green one beside it.
  ASSERT_EQ(xvfb.run("xrandr --delmonitor RIGHT"), 0);
  ASSERT_EQ(xvfb.run("xrandr --setmonitor RIGHT 400/106x150/40+1060+100 none"), 0);
  auto again = capturer.start_capture(false, index_of("RIGHT"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(capturer.shared_display_rect(), (DisplayRect{1060, 100, 400, 150}));
  auto resent = (*again)->next_frame(5s);  // the last picture of the old place, at once
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->width, 960u);
  auto fresh = (*again)->next_frame(5s);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->width, 400u);
  ASSERT_EQ(fresh->height, 150u);
  EXPECT_EQ(pixel(*fresh, 0, 0), rgba_of(0xff0000));
  EXPECT_EQ(pixel(*fresh, 199, 149), rgba_of(0xff0000));
  EXPECT_EQ(pixel(*fresh, 200, 0), rgba_of(0x00ff00));
  EXPECT_EQ(pixel(*fresh, 399, 149), rgba_of(0x00ff00));
}

TEST_F(X11Capture, WithoutSharedMemory) {
  auto sys = system(/*use_shm=*/false);
  auto listed = sys->list();
  ASSERT_TRUE(listed);
  auto right = std::find_if(listed->begin(), listed->end(), [](const auto& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, listed->end());
  auto [sender, receiver] = core::make_bounded_queue<platform::Picture>(2);
  auto recorder = sys->create_recorder(right->id, {}, std::move(sender));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  ASSERT_TRUE((*recorder)->start());
  platform::Picture picture;
  ASSERT_EQ(receiver.receive_for(5s, picture), core::Receiver<platform::Picture>::Wait::item);
  expect_right_monitor_picture(picture);
  ASSERT_TRUE((*recorder)->stop());
}

// A picture is taken when the captured monitor changes, and only then: something drawn on it,
// or the pointer moving over it. Drawing on the other monitor changes nothing here.
TEST_F(X11Capture, PicturesComeOnlyWhenTheMonitorChanges) {
  auto sys = system();
  auto listed = sys->list();
  ASSERT_TRUE(listed);
  auto right = std::find_if(listed->begin(), listed->end(), [](const auto& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, listed->end());
  auto [sender, receiver] = core::make_bounded_queue<platform::Picture>(8);
  auto recorder = sys->create_recorder(right->id, {}, std::move(sender));
  ASSERT_TRUE(recorder);
  ASSERT_TRUE((*recorder)->start());
  using Wait = core::Receiver<platform::Picture>::Wait;
  platform::Picture p;
  ASSERT_EQ(receiver.receive_for(5s, p), Wait::item) << "the first picture comes at once";

  auto fill = [&](int x, int y, std::uint32_t rgb) {
    GC gc = XCreateGC(client, DefaultRootWindow(client), 0, nullptr);
    XSetForeground(client, gc, rgb);
    XFillRectangle(client, DefaultRootWindow(client), gc, x, y, 40, 40);
    XFreeGC(client, gc);
    XSync(client, False);
  };
  EXPECT_EQ(receiver.receive_for(400ms, p), Wait::timeout) << "a still screen is not read";
  fill(100, 700, 0x406080);  // on LEFT
  EXPECT_EQ(receiver.receive_for(400ms, p), Wait::timeout) << "another monitor's change is not this one's";

  fill(960 + 800, 800, 0x406080);
  ASSERT_EQ(receiver.receive_for(5s, p), Wait::item);
  EXPECT_EQ(pixel(p, 820, 820), rgba_of(0x406080));

  // The pointer, which pictures show, moved: by input, as the viewer moves it, and by a program.
  EXPECT_EQ(receiver.receive_for(400ms, p), Wait::timeout);
  XTestFakeMotionEvent(client, -1, 960 + 300, 600, CurrentTime);
  XSync(client, False);
  ASSERT_EQ(receiver.receive_for(5s, p), Wait::item);
  EXPECT_EQ(receiver.receive_for(400ms, p), Wait::timeout);
  XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, 960 + 320, 620);
  XSync(client, False);
  ASSERT_EQ(receiver.receive_for(5s, p), Wait::item);
  ASSERT_TRUE((*recorder)->stop());
}

TEST_F(X11Capture, DrawsThePointer) {
  XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, 960 + 700, 700);
  XSync(client, False);
  auto sys = system();
  auto listed = sys->list();
  ASSERT_TRUE(listed);
  auto right = std::find_if(listed->begin(), listed->end(), [](const auto& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, listed->end());
  auto [sender, receiver] = core::make_bounded_queue<platform::Picture>(2);
  auto recorder = sys->create_recorder(right->id, {}, std::move(sender));
  ASSERT_TRUE(recorder);
  ASSERT_TRUE((*recorder)->start());
  platform::Picture p;
  ASSERT_EQ(receiver.receive_for(5s, p), core::Receiver<platform::Picture>::Wait::item);
  // The area around the pointer is plain black on the screen; the pointer's shape shows there.
  int drawn = 0;
  for (int y = 680; y < 720; ++y)
    for (int x = 680; x < 720; ++x) drawn += pixel(p, x, y) != rgba_of(0);
  EXPECT_GT(drawn, 10);
}

}  // namespace
}  // namespace tovanel::media

namespace tovanel::platform::x11 {
namespace {

TEST(BgrxToRgba, SwapsRedAndBlueAndSetsAlpha) {
  // Widths around the four-pixel steps, rows with padding on both sides.
  for (std::uint32_t width : {1u, 3u, 4u, 5u, 9u}) {
    const std::uint32_t height = 3;
    const std::size_t src_stride = width * 4 + 8, dst_stride = width * 4 + 4;
    std::vector<std::uint8_t> src(src_stride * height), dst(dst_stride * height, 0xee);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bgrx_to_rgba(src.data(), src_stride, dst.data(), dst_stride, width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* s = src.data() + y * src_stride + x * 4;
        const std::uint8_t* d = dst.data() + y * dst_stride + x * 4;
        ASSERT_EQ(d[0], s[2]) << width << " " << x << "," << y;
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
        ASSERT_EQ(d[3], 255);
      }
      for (std::size_t pad = width * 4; pad < dst_stride; ++pad) ASSERT_EQ(dst[y * dst_stride + pad], 0xee);
    }
  }
}

}  // namespace
}  // namespace tovanel::platform::x11
