#pragma once
// Saving a picture to a file whose name says the format: .png, .jpg or .jpeg, .bmp or .tga,
// in any case.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace tovanel::media {

// `rgba` holds width × height pixels of 4 bytes (red, green, blue, alpha), rows top to bottom.
// Fails for a name without a known extension, a picture the encoder refuses (no pixels, or
// fewer bytes than the size needs) and a file that cannot be written.
core::Status save_image(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgba);

}  // namespace tovanel::media
