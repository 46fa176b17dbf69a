#pragma once
// The application icon: a 256 × 256 PNG picture built into the program, for the window's icon
// and the logo in the header.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovanel::ui {

extern const unsigned char APP_ICON_PNG[];
extern const std::size_t APP_ICON_PNG_SIZE;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
};

// The icon as RGBA; an empty picture when it cannot be decoded.
Picture decode_app_icon();

}  // namespace tovanel::ui
