/*
 * Checks a block of RGBA pixels, encodes it in memory with stb_image_write and writes the result
 * to disk in one go. The format is settled from the name first, then the sizes are checked, since
 * the encoder reads straight from the caller's buffer and is given no length to stop at. The
 * encoders share one callback that gathers their output in a vector.
 */
#include "media/image_file.hpp"

#include "core/files.hpp"

#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::media {

namespace {

enum class Format { Png, Jpeg, Bmp, Tga };

// The extension is lowercased first, so photo.JPG gives Jpeg. A file named just .png has no
// extension to std::filesystem and gives none.
std::optional<Format> format_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return Format::Png;
  if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
  if (ext == ".bmp") return Format::Bmp;
  if (ext == ".tga") return Format::Tga;
  return std::nullopt;
}

// stb may call this many times for one picture and reuses its buffer, so each piece is copied to
// the end of the vector.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

core::Status save_image(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgba) {
  const auto format = format_for(path);
  if (!format)
    return core::Error("the file name " + path.filename().string() +
                       " has no extension of a known picture format (png, jpg, jpeg, bmp, tga)");
  // Zero has to be ruled out before the next check, which divides by width * 4.
  if (width == 0 || height == 0)
    return core::Error("a picture of " + std::to_string(width) + " by " + std::to_string(height) +
                       " pixels has nothing to save");
  // The encoder takes int sizes, and the buffer must hold every pixel.
  if (width > INT_MAX / 4 || height > INT_MAX / (width * 4) ||
      rgba.size() < static_cast<std::size_t>(width) * height * 4)
    return core::Error("the picture of " + std::to_string(width) + " by " + std::to_string(height) +
                       " pixels is too large or has too few bytes");
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::vector<std::uint8_t> encoded;
  int ok = 0;
  switch (*format) {
    case Format::Png:
      ok = stbi_write_png_to_func(append_bytes, &encoded, w, h, 4, rgba.data(), w * 4);
      break;
    case Format::Jpeg:
      ok = stbi_write_jpg_to_func(append_bytes, &encoded, w, h, 4, rgba.data(), 90);
      break;
    case Format::Bmp:
      ok = stbi_write_bmp_to_func(append_bytes, &encoded, w, h, 4, rgba.data());
      break;
    case Format::Tga:
      ok = stbi_write_tga_to_func(append_bytes, &encoded, w, h, 4, rgba.data());
      break;
  }
  // Nothing on disk has been touched yet when encoding fails.
  if (!ok) return core::Error("the picture could not be encoded");
  // Any user may look at a saved picture.
  return core::write_file(
      path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), 0644);
}

}  // namespace tovanel::media
