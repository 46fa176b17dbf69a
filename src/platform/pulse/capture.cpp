/*
 * Records the default sink's monitor and hands each recorded fragment to the handler, stamped with
 * the time its first frame was captured. Starting opens a connection, connects a record stream and
 * waits until it is ready; from then on the work happens in the read callback on the main-loop
 * thread. Timestamps come from a running frame count that holes also advance, so the count must be
 * updated for everything read. When the program's own sound is to be excluded, the request goes to
 * the mixing form instead.
 */
#include "platform/pulse/capture.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>

namespace tovanel::platform::pulse {

namespace {

// One delivery per 20 ms, the length of one encoded sound frame.
constexpr pa_usec_t fragment_us = 20'000;
// Differences up to this size are taken as jitter and leave the timestamps evenly spaced; larger
// ones move the anchor.
constexpr auto max_drift = std::chrono::milliseconds(200);

class Capture final : public SoundCaptureStream {
 public:
  static core::Result<std::unique_ptr<SoundCaptureStream>> start(const SoundCaptureConfig& config,
                                                                 SoundCaptureHandler handler) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&format)) return core::Error("invalid sound capture configuration");
    auto conn = Connection::open("Tovanel sound capture");
    if (!conn) return std::move(conn).error();

    std::unique_ptr<Capture> c(new Capture());
    c->conn_ = std::move(*conn);
    c->handler_ = std::move(handler);
    c->format_ = format;

    // Declared after `c`, so an early return releases the lock before the object is destroyed. The
    // connection's destructor stops the loop thread, which must not be done with the lock held.
    LoopLock lock(c->conn_->loop());
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    c->stream_ = pa_stream_new(c->conn_->context(), "Tovanel sound capture", &format, &map);
    if (!c->stream_)
      return core::Error(c->conn_->last_error()).context("could not create the capture stream");
    pa_stream_set_state_callback(c->stream_, on_state, c.get());
    pa_stream_set_read_callback(c->stream_, on_read, c.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48 kHz stereo, 20 ms is 960 frames of 8 bytes, so 7680 bytes. The fields set to -1 are
    // left for the server to choose.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_us, &format));
    // The two timing flags keep latency figures refreshed and interpolated in the client;
    // `capture_time` reads them without asking the server and waiting.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(c->stream_, "@DEFAULT_MONITOR@", &attr, flags) < 0)
      return core::Error(c->conn_->last_error()).context("could not connect the capture stream");
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(c->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state))
        return core::Error(c->conn_->last_error()).context("could not connect the capture stream");
      // Waiting gives up the lock while asleep, so the loop thread can run the callbacks; the
      // handler may therefore be called before `start` returns.
      pa_threaded_mainloop_wait(c->conn_->loop());
    }
    return std::unique_ptr<SoundCaptureStream>(std::move(c));
  }

  ~Capture() override {
    if (!stream_) return;
    // Taking the lock waits out a callback in progress, and clearing the callbacks under it means
    // none reaches this object afterwards. The lock is released at the end of this body, before
    // `conn_` is destroyed.
    LoopLock lock(conn_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  Capture() = default;

  static void on_state(pa_stream*, void* p) {
    pa_threaded_mainloop_signal(static_cast<Capture*>(p)->conn_->loop(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* p) {
    auto* c = static_cast<Capture*>(p);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty and nothing may be dropped; null data with a nonzero
      // size is a hole, which must be dropped like sound.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        c->deliver(static_cast<const float*>(data), bytes);
      } else {
        // A hole: nothing was recorded for this stretch, but its time has passed.
        c->frames_since_anchor_ += bytes / pa_frame_size(&c->format_);
      }
      pa_stream_drop(stream);
    }
  }

  // Times follow the frame count from an anchor, so they advance exactly with the sound; the
  // anchor comes from the stream's latency (how long ago the first readable frame was recorded)
  // and is set again when the two disagree by more than a scheduling hiccup.
  std::chrono::steady_clock::time_point capture_time() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    pa_usec_t latency = 0;
    int negative = 0;
    // Without a usable latency, for example before the first timing update, the fragment counts as
    // recorded just now.
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative) latency = 0;
    auto measured = now - microseconds(latency);
    auto counted = anchor_ + duration_cast<steady_clock::duration>(
                                 duration<double>(static_cast<double>(frames_since_anchor_) / format_.rate));
    // With the anchor at T and 48000 frames counted at 48 kHz, `counted` is T + 1 s. A measurement
    // of T + 1.05 s keeps it; one of T + 1.3 s makes that the new anchor and restarts the count.
    if (!anchored_ || counted - measured > max_drift || measured - counted > max_drift) {
      anchored_ = true;
      anchor_ = measured;
      frames_since_anchor_ = 0;
      return measured;
    }
    return counted;
  }

  void deliver(const float* data, std::size_t bytes) {
    SoundBufferList list;
    // The time is taken before this fragment is counted, so it belongs to the first frame; a new
    // anchor also resets the count, which must then include this fragment. The span points into
    // the stream's buffer and is valid only until the handler returns.
    list.captured_at = capture_time();
    list.buffers.push_back({format_.channels, std::span<const float>(data, bytes / sizeof(float))});
    frames_since_anchor_ += bytes / pa_frame_size(&format_);
    handler_(list);
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  SoundCaptureHandler handler_;
  pa_sample_spec format_{};
  bool anchored_ = false;
  std::chrono::steady_clock::time_point anchor_;
  std::uint64_t frames_since_anchor_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<SoundCaptureStream>> start_capture(const SoundCaptureConfig& config,
                                                                SoundCaptureHandler handler) {
  if (config.exclude_own_sound) return start_capture_of_others(config, std::move(handler));
  return Capture::start(config, std::move(handler));
}

}  // namespace tovanel::platform::pulse
