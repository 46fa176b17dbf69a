#pragma once
// The floor row of the end-to-end bench: the same picture path with nothing of ours, bare
// GStreamer pipelines on loopback UDP, which is what these libraries can do at best here.
//
// The sender (its own process, like a host): X capture at 20 pictures a second -> I420 ->
// OpenH264 with the host's encoder settings -> RTP H.264 packets as the peer connection makes
// them -> UDP to 127.0.0.1. The receiver (in this process, like a viewer): UDP -> RTP H.264
// depacketiser -> parser (which tells the decoder the profile) -> OpenH264 decoder -> RGBA -> each picture
// handed to the caller.

#include "screen_code.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GstElement GstElement;

namespace tovanel::bench {

// The sender's process body: captures `display` and sends to 127.0.0.1:`port` until killed.
// Prints "SENDING" on standard output once the pipeline runs; gives 1 on a pipeline error.
int run_floor_sender(const std::string& display, int port);

class FloorReceiver {
 public:
  // Listens on 127.0.0.1:`port` (before the sender starts, since the stream's only key frame is
  // its first) and calls `shown` on the pipeline's thread with every decoded picture.
  FloorReceiver(int port, std::function<void(const Picture&)> shown);
  ~FloorReceiver();
  FloorReceiver(const FloorReceiver&) = delete;
  FloorReceiver& operator=(const FloorReceiver&) = delete;

  std::uint64_t pictures() const { return pictures_.load(); }
  // The pipeline's first error, if it has had one.
  std::optional<std::string> failure() const;

 private:
  static int on_sample(void* sink, void* self);

  std::function<void(const Picture&)> shown_;
  std::atomic<std::uint64_t> pictures_{0};
  GstElement* pipeline_ = nullptr;
};

}  // namespace tovanel::bench
