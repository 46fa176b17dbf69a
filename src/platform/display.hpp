#pragma once
// Displays as the system reports them, and recorders that capture one display as RGBA pictures.
// The capture module (media/capture) builds screen sharing on this; tests give it a fake.

#include "core/error.hpp"
#include "core/queue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::platform {

// One picture: 4 bytes per pixel in the order red, green, blue, alpha, rows of width*4 bytes
// with nothing between them, top row first.
struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A display's bounds in the global desktop space (on X11: root-window pixels, origin at the
// top left of the root window). Floating point because other systems report points.
struct DisplayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct DisplayDesc {
  std::uint32_t id = 0;             // stable while the display exists
  std::optional<std::string> name;  // none when the system cannot name it
  DisplayBounds bounds;
  bool main = false;        // the system's primary display
  std::uint32_t model = 0;  // the monitor's model number, 0 when unknown
};

struct RecorderOptions {
  double frames_per_second = 20;
  bool show_pointer = true;
};

// Captures one display. While started it sends every picture to the sender it was made with,
// from a thread of its own; when the channel is full, the oldest picture waiting in it is
// dropped to make room.
class DisplayRecorder {
 public:
  virtual ~DisplayRecorder() = default;
  virtual core::Status start() = 0;
  virtual core::Status stop() = 0;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  // The active displays in the system's order, at most 16.
  virtual core::Result<std::vector<DisplayDesc>> list() = 0;
  // A recorder for the display with this id, not yet started.
  virtual core::Result<std::unique_ptr<DisplayRecorder>> create_recorder(std::uint32_t display_id,
                                                                         const RecorderOptions& options,
                                                                         core::Sender<Picture> frames) = 0;
};

}  // namespace tovanel::platform
