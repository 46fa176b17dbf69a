/*
 * Turns an RGBA pixel buffer into a picture file, encoding it fully in memory before the disk is
 * touched. `save_image` picks the format from the file name, checks the dimensions against the
 * buffer, lets stb_image_write deliver its output through `append_bytes` into one vector, and
 * hands that to `write_file`. Since the file is opened after encoding has succeeded, a bad name, a
 * bad size or an encoder failure leaves an existing file as it was.
 */
#include "shell/image_file.hpp"

#include <fcntl.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tovanel::shell {

namespace {

enum class Format { Png, Jpeg, Bmp, Tga };

// Only the last extension counts, in any case: "shot.old.PNG" gives Png. A bare ".png" is a name
// without an extension to std::filesystem, so it gives none.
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

// The encoder may call this many times for one picture, so it appends and never replaces;
// `context` must be the output vector.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

core::Status write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error(std::strerror(errno)).context("could not create " + path.string());
  std::size_t written = 0;
  while (written < bytes.size()) {
    // One call may take fewer bytes than offered, so the loop goes on from `written` until all are
    // out.
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may overwrite errno.
      const int error = errno;
      close(fd);
      return core::Error(std::strerror(error)).context("could not write " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this counts as a write error too.
  if (close(fd) != 0) return core::Error(std::strerror(errno)).context("could not write " + path.string());
  return {};
}

}  // namespace

core::Status save_image(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgba) {
  const auto format = format_for(path);
  if (!format)
    return core::Error("the file name " + path.filename().string() +
                       " has no extension of a known picture format (png, jpg, jpeg, bmp, tga)");
  if (width == 0 || height == 0)
    return core::Error("a picture of " + std::to_string(width) + " by " + std::to_string(height) +
                       " pixels has nothing to save");
  // The encoder takes int sizes, and the buffer must hold every pixel.
  if (width > INT_MAX / 4 || height > INT_MAX / (width * 4) ||
      rgba.size() < static_cast<std::size_t>(width) * height * 4)
    return core::Error("the picture of " + std::to_string(width) + " by " + std::to_string(height) +
                       " pixels is too large or has too few bytes");
  // Both casts and the stride `w * 4` fit an int after the check above: at width 1000 the height
  // may be at most INT_MAX / 4000 = 536870.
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
  if (!ok) return core::Error("the picture could not be encoded");
  return write_file(path, encoded);
}

}  // namespace tovanel::shell
