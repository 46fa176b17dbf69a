#pragma once
// The codes every row of the end-to-end bench is timed with: a number drawn as black and white
// cells over the whole of an X screen, and read back from a picture the viewer's side shows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Xlib's own types, declared here so that its macros stay out of the files that use the painter.
struct _XDisplay;
struct _XGC;

namespace tovanel::bench {

// A picture as the viewer's side holds it: 4 bytes a pixel, red, green and blue first (the
// fourth byte is not read), `stride` bytes from one row to the next.
struct Picture {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// The number a picture shows, or none when any cell is unclear or a complement does not match.
std::optional<std::uint32_t> read_code(const Picture& picture);

// Draws codes on an X display: each code is painted into a pixmap first and copied onto a
// window that covers the screen in one request, so the X server never shows half a code.
class CodePainter {
 public:
  CodePainter(const std::string& display_name, int width, int height);
  ~CodePainter();
  CodePainter(const CodePainter&) = delete;
  CodePainter& operator=(const CodePainter&) = delete;

  // Shows `number`; gives the time at which the X server had drawn it.
  std::chrono::steady_clock::time_point show(std::uint32_t number);

 private:
  int width_, height_;
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0, pixmap_ = 0;
  _XGC *black_ = nullptr, *white_ = nullptr;
};

}  // namespace tovanel::bench
