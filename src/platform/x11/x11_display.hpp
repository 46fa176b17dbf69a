#pragma once
// Displays on X11: the monitors that XRandR reports (real outputs and monitors made with
// `xrandr --setmonitor`), captured through MIT-SHM, or XGetImage where shared memory cannot be
// used (a remote X server, or one that does not share our IPC namespace).

#include "platform/display.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tovanel::platform::x11 {

struct X11DisplayOptions {
  std::string display_name;  // empty: $DISPLAY
  bool use_shm = true;       // false forces the XGetImage path
};

std::shared_ptr<DisplaySystem> make_x11_display_system(X11DisplayOptions options = {});

// Reads one area of the root window on a connection of its own; what a recorder runs on its
// thread. Use it from one thread at a time.
class ScreenGrabber {
 public:
  static core::Result<std::unique_ptr<ScreenGrabber>> open(const std::string& display_name, int x, int y,
                                                           unsigned width, unsigned height, bool use_shm,
                                                           bool show_pointer);
  virtual ~ScreenGrabber() = default;
  virtual core::Result<Picture> grab() = 0;
  virtual bool uses_shm() const = 0;
};

// Converts B,G,R,X pixels (X11's 32-bit ZPixmap on a little-endian server with the usual masks)
// to R,G,B,A with alpha 255. Strides in bytes.
void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                  std::uint32_t width, std::uint32_t height);

}  // namespace tovanel::platform::x11
