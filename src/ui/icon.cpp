/*
 * Decodes the built-in icon into a buffer of its own.
 */
#include "ui/icon.hpp"

#include <stb_image.h>

namespace tovanel::ui {

Picture decode_app_icon() {
  int width = 0, height = 0, channels = 0;
  // The final 4 forces RGBA output whatever the file holds, so the copy below uses 4, not
  // `channels`.
  stbi_uc* pixels =
      stbi_load_from_memory(APP_ICON_PNG, static_cast<int>(APP_ICON_PNG_SIZE), &width, &height, &channels, 4);
  if (pixels == nullptr) return {};
  Picture picture{width, height,
                  std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
  stbi_image_free(pixels);
  return picture;
}

}  // namespace tovanel::ui
