/*
 * Plays sound on one sink by letting the server ask for data and filling its buffers through the
 * caller's callback. Building a stream connects it paused and waits until it is ready; `start`
 * then fills the buffer and lets it run, after which the write callback keeps it supplied from the
 * main-loop thread. The typed builders differ only in how they present the raw bytes as samples.
 * Failures while building or starting are returned, while a failure after the stream was ready
 * also goes to the error callback.
 */
#include "platform/pulse/output.hpp"

#include "core/log.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <cstring>

namespace tovanel::platform::pulse {

namespace {

using namespace std::chrono_literals;

// Short enough that the player's own queue, not the server, decides the delay.
constexpr pa_usec_t target_latency_us = 40'000;
constexpr pa_usec_t min_request_us = 10'000;

std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::i16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::u8:
      return PA_SAMPLE_U8;
    case SampleFormat::i32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::other:
      break;
  }
  return std::nullopt;
}

// The reverse of `pulse_format`. A sink format without a counterpart, such as packed 24-bit,
// becomes `other`, which `pulse_format` turns down.
SampleFormat our_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::f32;
    case PA_SAMPLE_S16LE:
      return SampleFormat::i16;
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    case PA_SAMPLE_S32LE:
      return SampleFormat::i32;
    default:
      return SampleFormat::other;
  }
}

// One playback stream on its own connection. Its flags and callbacks are used under the main-loop
// lock, which the loop thread also holds while it runs `on_state` and `on_write`.
class OutputStream final : public SoundOutputStream {
 public:
  // Fills `bytes` of the stream's buffer; called on the main-loop thread.
  using Fill = std::function<void(void* data, std::size_t bytes)>;

  static core::Result<std::unique_ptr<SoundOutputStream>> build(const std::string& sink,
                                                                const OutputConfig& config, Fill fill,
                                                                OutputErrorCallback error) {
    auto format = pulse_format(config.format);
    if (!format)
      return core::Error("sound output format " + sample_format_name(config.format) + " not supported");
    pa_sample_spec stream_format{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&stream_format)) return core::Error("invalid sound output configuration");
    auto conn = Connection::open("Tovanel sound output");
    if (!conn) return std::move(conn).error().context("could not open the sound output");

    std::unique_ptr<OutputStream> s(new OutputStream());
    s->conn_ = std::move(*conn);
    s->fill_ = std::move(fill);
    s->error_ = std::move(error);
    // Needed by `write`, which hands over whole frames only; stereo f32 makes this 8.
    s->frame_bytes_ = pa_frame_size(&stream_format);

    // Declared after `s`, so an early return unlocks before the stream and its connection are
    // destroyed.
    LoopLock lock(s->conn_->loop());
    pa_channel_map map;
    pa_channel_map_init_extend(&map, stream_format.channels, PA_CHANNEL_MAP_DEFAULT);
    s->stream_ = pa_stream_new(s->conn_->context(), "Tovanel sound", &stream_format, &map);
    if (!s->stream_) return core::Error(s->conn_->last_error()).context("could not create the output stream");
    pa_stream_set_state_callback(s->stream_, on_state, s.get());
    pa_stream_set_write_callback(s->stream_, on_write, s.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For 48 kHz stereo f32 the target is 15360 bytes and the smallest request 3840. The fields
    // set to -1 are left to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(target_latency_us, &stream_format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(min_request_us, &stream_format));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Starting corked keeps the sink silent until `start`, although write requests may already
    // arrive.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(s->stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return core::Error(s->conn_->last_error()).context("could not connect the output stream");
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(s->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state))
        return core::Error(s->conn_->last_error()).context("could not connect the output stream");
      pa_threaded_mainloop_wait(s->conn_->loop());
    }
    // From here on `on_state` reports a failure through the error callback. Earlier ones are
    // returned by `build`, so the caller does not hear of them twice.
    s->ready_ = true;
    return std::unique_ptr<SoundOutputStream>(std::move(s));
  }

  ~OutputStream() override {
    if (!stream_) return;
    // Waits for a running callback to finish, so the fill and error functions are not in use when
    // they are destroyed. The lock is given up before `conn_` goes.
    LoopLock lock(conn_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  core::Status start() override {
    LoopLock lock(conn_->loop());
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return core::Error(conn_->last_error()).context("could not start the output stream");
    // Set before the stream is uncorked, so that requests arriving during the wait below are
    // answered.
    started_ = true;
    // Requests that came while corked were left unanswered; answer them now.
    write(pa_stream_writable_size(stream_));
    conn_->wait(pa_stream_cork(stream_, 0, on_success, conn_->loop()));
    // The wait also ends when the stream fails, so the state is what tells whether playback could
    // begin.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return core::Error(conn_->last_error()).context("could not start the output stream");
    return {};
  }

 private:
  OutputStream() = default;

  static void on_success(pa_stream*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void on_state(pa_stream* stream, void* p) {
    auto* s = static_cast<OutputStream*>(p);
    // Runs with the main-loop lock held, so the error callback must not destroy the stream: that
    // would stop the loop from its own thread.
    if (s->ready_ && pa_stream_get_state(stream) == PA_STREAM_FAILED && s->error_)
      s->error_(s->conn_->last_error());
    pa_threaded_mainloop_signal(s->conn_->loop(), 0);
  }

  static void on_write(pa_stream*, std::size_t bytes, void* p) {
    auto* s = static_cast<OutputStream*>(p);
    if (s->started_) s->write(bytes);
  }

  // Main-loop lock held.
  void write(std::size_t bytes) {
    // The server may lend a smaller buffer than asked for, so this repeats until less than one
    // frame remains. With 8-byte frames, a request for 15360 bytes and a loan of 8190, 8184 are
    // written and 7176 are left for the next round.
    while (bytes >= frame_bytes_) {
      void* data = nullptr;
      std::size_t n = bytes;
      if (pa_stream_begin_write(stream_, &data, &n) < 0 || !data) return;
      n -= n % frame_bytes_;
      if (n == 0) {
        // Less than a frame was lent; the buffer is given back unused, since a write must cover
        // whole frames.
        pa_stream_cancel_write(stream_);
        return;
      }
      // The callback writes straight into the lent memory and has to fill all of it, because all
      // `n` bytes are then queued for playing.
      fill_(data, n);
      if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= n;
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  Fill fill_;
  OutputErrorCallback error_;
  std::size_t frame_bytes_ = 0;
  bool ready_ = false;
  bool started_ = false;
};

}  // namespace

core::Result<std::vector<OutputConfigRange>> OutputDevice::supported_configs() {
  // The server converts rate, format and channel count for its clients, so every rate it knows
  // is open to the common formats; stereo is listed first, then the sink's own layout.
  std::vector<unsigned> layouts{2};
  // A stereo sink is not listed twice: it yields two entries, f32 and i16, while a six-channel
  // sink yields four.
  if (sink_.format.channels != 2) layouts.push_back(sink_.format.channels);
  std::vector<OutputConfigRange> out;
  for (unsigned channels : layouts)
    for (SampleFormat f : {SampleFormat::f32, SampleFormat::i16})
      out.push_back({channels, 1, PA_RATE_MAX, f});
  return out;
}

core::Result<OutputConfig> OutputDevice::default_config() {
  // This is the sink's own format, which may be one that neither stream builder takes; they accept
  // f32 and i16 only.
  return OutputConfig{sink_.format.channels, sink_.format.rate, our_format(sink_.format.format)};
}

core::Result<std::unique_ptr<SoundOutputStream>> OutputDevice::build_stream_f32(const OutputConfig& config,
                                                                                OutputCallbackF32 data,
                                                                                OutputErrorCallback error) {
  // Checked here because the lambda below treats the buffer as floats, while `build` would set the
  // stream up in whatever format the config names.
  if (config.format != SampleFormat::f32) return core::Error("the stream format is not f32");
  return OutputStream::build(
      sink_.name, config,
      [cb = std::move(data)](void* p, std::size_t bytes) {
        // The span counts samples over all channels, not frames: 3840 bytes are 960 floats, or 480
        // stereo frames.
        cb(std::span<float>(static_cast<float*>(p), bytes / sizeof(float)));
      },
      std::move(error));
}

core::Result<std::unique_ptr<SoundOutputStream>> OutputDevice::build_stream_i16(const OutputConfig& config,
                                                                                OutputCallbackI16 data,
                                                                                OutputErrorCallback error) {
  if (config.format != SampleFormat::i16) return core::Error("the stream format is not i16");
  return OutputStream::build(
      sink_.name, config,
      [cb = std::move(data)](void* p, std::size_t bytes) {
        // Samples take two bytes here, so 1920 bytes make the same 960 samples.
        cb(std::span<std::int16_t>(static_cast<std::int16_t*>(p), bytes / sizeof(std::int16_t)));
      },
      std::move(error));
}

}  // namespace tovanel::platform::pulse
