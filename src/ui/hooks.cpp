/*
 * Ties a texture's lifetime to one owner, with a null hooks_ marking an object whose texture has
 * moved away; the hooks must outlive every owner.
 */
#include "ui/hooks.hpp"

#include <utility>

namespace tovanel::ui {

Texture::Texture(WindowHooks& hooks, int width, int height, const std::uint8_t* rgba)
    : hooks_(&hooks), id_(hooks.create_texture(width, height, rgba)), width_(width), height_(height) {}

Texture::~Texture() {
  if (hooks_ != nullptr) hooks_->destroy_texture(id_);
}

Texture::Texture(Texture&& other) noexcept
    : hooks_(std::exchange(other.hooks_, nullptr)),
      id_(other.id_),
      width_(other.width_),
      height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  // Without this check, self-assignment would destroy the texture it is meant to keep.
  if (this != &other) {
    if (hooks_ != nullptr) hooks_->destroy_texture(id_);
    hooks_ = std::exchange(other.hooks_, nullptr);
    id_ = other.id_;
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

// The id stays the same; must not be called on a moved-from object.
void Texture::replace(int width, int height, const std::uint8_t* rgba) {
  hooks_->replace_texture(id_, width, height, rgba);
  width_ = width;
  height_ = height;
}

}  // namespace tovanel::ui
