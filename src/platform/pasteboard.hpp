#pragma once
// The system clipboard's plain text, with a change count that grows with every change of its
// contents, whoever made it (this process included).

#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovanel::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The clipboard's text; an error when it holds no text or cannot be read.
  virtual core::Result<std::string> get_text() = 0;
  // Replaces the clipboard's contents with this text. When it returns, the change count
  // already includes this change.
  virtual core::Status set_text(std::string_view text) = 0;
  virtual std::int64_t change_count() = 0;
  // False once this handle can no longer reach the clipboard (its connection to the system has
  // broken); it never recovers, but a new handle from `open_pasteboard` may.
  virtual bool connected() const = 0;
};

// A handle on the system clipboard; fails when there is none to reach.
core::Result<std::unique_ptr<Pasteboard>> open_pasteboard();

}  // namespace tovanel::platform
