/*
 * Writes a tiny picture with save_image into a temporary folder and checks what arrives on disk.
 * The PNG is decoded again and compared byte by byte, while the other formats only have to give a
 * file that is not empty. Inputs that cannot be saved must come back as an error whose text names
 * the reason.
 */
#include "media/image_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <fstream>

using namespace tovanel::media;
using tovanel::testsupport::TempDir;

namespace {

// 2 × 1 pixels: opaque red, half-transparent blue.
const std::vector<std::uint8_t> two_pixels = {255, 0, 0, 255, 0, 0, 255, 128};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ImageFile, ThePngReadsBackPixelForPixel) {
  TempDir dir;
  // The capital letters show that the format is chosen from the extension without regard to case.
  const std::string path = dir.path() + "/shot.PNG";
  ASSERT_TRUE(save_image(path, 2, 1, two_pixels));
  int w = 0, h = 0, comp = 0;
  // The last argument asks for four channels whatever the file holds, so 2 × 1 pixels give exactly
  // the 8 bytes compared below.
  stbi_uc* back = stbi_load(path.c_str(), &w, &h, &comp, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 8), two_pixels);
  stbi_image_free(back);
  for (const char* name : {"/a.jpg", "/a.jpeg", "/a.bmp", "/a.tga"}) {
    EXPECT_TRUE(save_image(dir.path() + name, 2, 1, two_pixels)) << name;
    EXPECT_FALSE(read_all(dir.path() + name).empty()) << name;
  }
}

TEST(ImageFile, RefusalsSayWhy) {
  TempDir dir;
  struct Case {
    std::string path;
    std::uint32_t w, h;
    std::size_t bytes;
    std::string says;
  } cases[] = {
      {dir.path() + "/shot.gif", 2, 1, 8, "shot.gif has no extension of a known picture format"},
      {dir.path() + "/shot", 2, 1, 8, "has no extension"},
      {dir.path() + "/missing/shot.png", 2, 1, 8, "No such file or directory"},
      {dir.path() + "/empty.png", 0, 1, 8, "0 by 1 pixels has nothing to save"},
      {dir.path() + "/short.png", 2, 2, 8, "too few bytes"},
  };
  for (const auto& c : cases) {
    // first() may not ask for more than the 8 bytes two_pixels holds. The 2 × 2 picture needs 2 ×
    // 2 × 4 = 16, which makes its row the one with too few.
    auto r = save_image(c.path, c.w, c.h, std::span(two_pixels).first(c.bytes));
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << r.error().to_string();
  }
}
