// The self-test's picture of the window: saved in the format its name says, or the reason why
// not, and the window told to close either way.
#include "support/process.hpp"
#include "ui/self_test.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace tovanel::ui;
using tovanel::testsupport::TempDir;

namespace {

// 2 × 1 pixels: opaque red, half-transparent blue.
const std::vector<std::uint8_t> two_pixels = {255, 0, 0, 255, 0, 0, 255, 128};

// The self-test always sets its done flag, so the window closes whatever became of the picture.
TEST(Screenshot, SetsDoneWhetherOrNotThePictureWasSaved) {
  TempDir dir;
  struct Case {
    std::string path;
    std::size_t w, h;
    bool saved;
  } cases[] = {
      {dir.path() + "/shot.png", 2, 1, true},
      {dir.path() + "/small.png", 4, 4, false},               // fewer bytes than the size needs
      {dir.path() + "/huge.png", SIZE_MAX, SIZE_MAX, false},  // the size overflows
      {dir.path() + "/no/such/folder.png", 2, 1, false},
      {dir.path() + "/zero.png", 0, 0, false},  // needs no bytes; the encoder refuses it
  };
  for (const auto& c : cases) {
    ScreenshotRequest request{c.path, std::make_shared<std::atomic<bool>>(false)};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    save_screenshot(request, c.w, c.h, two_pixels);
    const std::string out = testing::internal::GetCapturedStdout(),
                      err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(request.done->load()) << c.path;
    if (c.saved) {
      EXPECT_EQ(out, "SAVED " + c.path + "\n");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(err == "screenshot had an unexpected size\n" ||
                  err.starts_with("could not save screenshot: "))
          << err;
    }
  }
}

}  // namespace
