/*
 * Draws a number as a grid of cells on an X window and reads it back from a picture by sampling
 * the middle of each cell. Painter and reader share the grid constants and both divide the size at
 * hand by them, so the picture must show the whole screen. Only the low 16 bits are carried: 65536
 * is drawn like 0.
 */
#include "screen_code.hpp"

#include "failure.hpp"

#include <X11/Xlib.h>

namespace tovanel::bench {

namespace {

// 32 cells in 8 columns and 4 rows over the whole screen, the first 16 the bits of the number
// (least significant first), the other 16 their complements, so that a picture caught between
// two codes or spoilt by the coding never reads as a wrong number.
constexpr int COLUMNS = 8;
constexpr int ROWS = 4;
// Must stay half of COLUMNS * ROWS, so that each bit has its complement cell: 2 * 16 = 8 * 4.
constexpr int BITS = 16;

// For 5, cells 0 and 2 are white and 1 is black; 16 and 18 are black and 17 is white.
bool cell_is_white(std::uint32_t number, int cell) {
  const bool bit = (number >> (cell % BITS)) & 1u;
  return cell < BITS ? bit : !bit;
}

}  // namespace

std::optional<std::uint32_t> read_code(const Picture& picture) {
  const int cw = static_cast<int>(picture.width) / COLUMNS;
  const int ch = static_cast<int>(picture.height) / ROWS;
  bool white[COLUMNS * ROWS];
  for (int cell = 0; cell < COLUMNS * ROWS; ++cell) {
    // At 1920 by 1080 a cell is 240 by 270, so cell 9 (column 1, row 1) has its middle at 360,
    // 405.
    const int cx = (cell % COLUMNS) * cw + cw / 2;
    const int cy = (cell / COLUMNS) * ch + ch / 2;
    int sum = 0, n = 0;
    // Averages 25 points around the middle, clear of edges blurred by coding; cells need at least
    // 17 pixels each way.
    for (int y = cy - 8; y <= cy + 8; y += 4)
      for (int x = cx - 8; x <= cx + 8; x += 4) {
        const std::uint8_t* p = picture.pixels + static_cast<std::size_t>(y) * picture.stride + x * 4;
        sum += p[0] + p[1] + p[2];
        n += 3;
      }
    const int mean = sum / n;
    if (mean > 64 && mean < 192) return std::nullopt;
    white[cell] = mean >= 192;
  }
  std::uint32_t number = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    // A plain black or white picture ends here instead of reading as a number.
    if (white[bit] == white[bit + BITS]) return std::nullopt;
    if (white[bit]) number |= 1u << bit;
  }
  return number;
}

CodePainter::CodePainter(const std::string& display_name, int width, int height)
    : width_(width), height_(height) {
  display_ = XOpenDisplay(display_name.c_str());
  if (!display_) give_up("cannot open the X display " + display_name);
  const int screen = DefaultScreen(display_);
  const Window root = RootWindow(display_, screen);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from moving or framing the window.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  window_ = XCreateWindow(display_, root, 0, 0, width, height, 0, DefaultDepth(display_, screen), InputOutput,
                          DefaultVisual(display_, screen), CWOverrideRedirect | CWBackPixel, &attributes);
  // Has the window's depth, which XCopyArea requires.
  pixmap_ = XCreatePixmap(display_, window_, width, height, DefaultDepth(display_, screen));
  black_ = XCreateGC(display_, pixmap_, 0, nullptr);
  XSetForeground(display_, black_, BlackPixel(display_, screen));
  white_ = XCreateGC(display_, pixmap_, 0, nullptr);
  XSetForeground(display_, white_, WhitePixel(display_, screen));
  XMapRaised(display_, window_);
  // Every row draws the pointer into its pictures: keep it in a corner, away from every cell's
  // middle.
  XWarpPointer(display_, None, root, 0, 0, 0, 0, 0, 0);
  XSync(display_, False);
}

CodePainter::~CodePainter() {
  XFreeGC(display_, black_);
  XFreeGC(display_, white_);
  XFreePixmap(display_, pixmap_);
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

std::chrono::steady_clock::time_point CodePainter::show(std::uint32_t number) {
  const int cw = width_ / COLUMNS;
  const int ch = height_ / ROWS;
  // Wipes the previous code, along with any margin left when the size does not divide evenly.
  XFillRectangle(display_, pixmap_, black_, 0, 0, width_, height_);
  for (int cell = 0; cell < COLUMNS * ROWS; ++cell)
    if (cell_is_white(number, cell))
      XFillRectangle(display_, pixmap_, white_, (cell % COLUMNS) * cw, (cell / COLUMNS) * ch, cw, ch);
  XCopyArea(display_, pixmap_, window_, black_, 0, 0, width_, height_, 0, 0);
  // Waits for the server to work through the requests, so the time below is taken after the copy.
  XSync(display_, False);
  return std::chrono::steady_clock::now();
}

}  // namespace tovanel::bench
