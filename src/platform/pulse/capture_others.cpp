/*
 * Records each other program's stream on the default sink separately and delivers their sum at a
 * steady pace. Subscription events trigger queries, whose answers add or remove inputs; each
 * input's read callback fills its own queue, and a timer drains the queues into one mix. After
 * start, all of this runs on the connection's main-loop thread, so the queues and the input map
 * need no lock besides the loop's. The amount mixed follows the clock, not the arrival of data, so
 * silence is delivered even when there is no input.
 */
#include "platform/pulse/capture.hpp"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace tovanel::platform::pulse {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The mix is made every 10 ms from what each stream has delivered. A stream joins the mix once
// it holds 40 ms, which rides out the uneven arrival of its fragments; a stream that holds more
// than 200 ms (it delivered in a burst) is cut back to 40 ms so the delay stays short.
constexpr pa_usec_t tick_us = 10'000;
constexpr pa_usec_t fragment_us = 10'000;
constexpr auto cushion = 40ms;
constexpr auto backlog_limit = 200ms;
// After a stall, at most this much is made up at once; the rest is skipped.
constexpr auto catch_up_limit = 100ms;

// Counts frames, rounded down; callers multiply by the channel count to get samples. At 48 kHz, 40
// ms gives 1920 frames, or 3840 stereo samples.
std::size_t frames_in(std::chrono::nanoseconds d, unsigned rate) {
  return static_cast<std::size_t>(std::chrono::duration<double>(d).count() * rate);
}

class OthersCapture final : public SoundCaptureStream {
 public:
  static core::Result<std::unique_ptr<SoundCaptureStream>> start(const SoundCaptureConfig& config,
                                                                 SoundCaptureHandler handler) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&format)) return core::Error("invalid sound capture configuration");
    auto conn = Connection::open("Tovanel sound capture");
    if (!conn) return std::move(conn).error();
    auto sink = default_sink(**conn);
    if (!sink) return std::move(sink).error().context("could not find the sound to capture");

    std::unique_ptr<OthersCapture> c(new OthersCapture());
    c->conn_ = std::move(*conn);
    c->handler_ = std::move(handler);
    c->format_ = format;
    c->sink_ = std::move(*sink);
    c->own_pid_ = std::to_string(getpid());

    // Declared after `c`, so on an early return the lock is released before the destructor tears
    // the connection down.
    LoopLock lock(c->conn_->loop());
    pa_context* ctx = c->conn_->context();
    // Subscribing comes before listing, so a stream that appears between the two steps is not
    // missed. One reported by both is added once, because `on_input` checks whether it is already
    // present.
    pa_context_set_subscribe_callback(ctx, on_event, c.get());
    c->conn_->wait(pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, on_done, c->conn_->loop()));
    c->conn_->wait(pa_context_get_sink_input_info_list(ctx, on_input, c.get()));
    // Zero point for the frame count in `mix`. The timer is armed with the lock held, so the first
    // tick cannot run before this is set.
    c->started_ = Clock::now();
    c->timer_ = pa_context_rttime_new(ctx, pa_rtclock_now() + tick_us, on_tick, c.get());
    if (!c->timer_) return core::Error("could not start the sound capture timer");
    return std::unique_ptr<SoundCaptureStream>(std::move(c));
  }

  ~OthersCapture() override {
    if (!conn_) return;
    LoopLock lock(conn_->loop());
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    // Disconnecting first cancels pending queries, so none calls back into this object.
    pa_context_disconnect(conn_->context());
    if (timer_) pa_threaded_mainloop_get_api(conn_->loop())->time_free(timer_);
    for (auto& [index, input] : inputs_) close(*input);
  }

 private:
  // One recorded stream and its queue of interleaved samples. The read callback holds a raw
  // pointer to it, so it lives on the heap, where its address stays the same when its owner moves
  // into the map. `primed` tells whether it currently takes part in the mix.
  struct Input {
    OthersCapture* owner = nullptr;
    pa_stream* stream = nullptr;
    std::vector<float> fifo;
    bool primed = false;
  };

  OthersCapture() = default;

  static void on_done(pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t index, void* p) {
    auto* c = static_cast<OthersCapture*>(p);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // A removed stream can no longer be queried, so it is dropped by its index alone.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      c->remove(index);
      return;
    }
    // New or changed (it may have moved to another sink): look at it again.
    if (pa_operation* op = pa_context_get_sink_input_info(ctx, index, on_input, c)) pa_operation_unref(op);
  }

  static void on_input(pa_context*, const pa_sink_input_info* info, int eol, void* p) {
    auto* c = static_cast<OthersCapture*>(p);
    // Wakes `start` while it waits for the list; for queries made by `on_event` nobody waits and
    // the signal has no effect.
    pa_threaded_mainloop_signal(c->conn_->loop(), 0);
    // Nonzero `eol` marks the end of the list or a failed query, as when the stream vanished
    // before it was looked up.
    if (eol != 0 || !info) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // A stream that gives no process id counts as another program's and is recorded.
    bool wanted = info->sink == c->sink_.index && !(pid && c->own_pid_ == pid);
    bool present = c->inputs_.count(info->index) != 0;
    if (wanted && !present) c->add(info->index);
    if (!wanted && present) c->remove(info->index);
  }

  void add(std::uint32_t index) {
    auto input = std::make_unique<Input>();
    input->owner = this;
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format_.channels, PA_CHANNEL_MAP_DEFAULT);
    input->stream = pa_stream_new(conn_->context(), "Tovanel sound capture", &format_, &map);
    if (!input->stream) return;
    pa_stream_set_read_callback(input->stream, on_read, input.get());
    // Must be set before connecting: it narrows the sink's monitor source to this one sink input.
    pa_stream_set_monitor_stream(input->stream, index);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_us, &format_));
    // DONT_MOVE keeps the server from moving the recording to another source, where the chosen
    // sink input would not be found.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(input->stream, sink_.monitor_source.c_str(), &attr, flags) < 0) {
      // `Input` has no destructor that frees its stream, so the stream has to be closed by hand
      // before the input goes away.
      close(*input);
      return;
    }
    inputs_[index] = std::move(input);
  }

  void remove(std::uint32_t index) {
    auto it = inputs_.find(index);
    if (it == inputs_.end()) return;
    close(*it->second);
    inputs_.erase(it);
  }

  static void close(Input& input) {
    if (!input.stream) return;
    // The callback is cleared first because its argument is the `Input` that the caller is about
    // to free.
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
  }

  static void on_read(pa_stream* stream, std::size_t, void* p) {
    auto* input = static_cast<Input*>(p);
    const auto& format = input->owner->format_;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t n = bytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        input->fifo.insert(input->fifo.end(), f, f + n);
      } else {
        // A hole becomes silence of the same length, so the sound after it keeps its place in
        // time.
        input->fifo.insert(input->fifo.end(), n, 0.0f);
      }
      pa_stream_drop(stream);
    }
    const std::size_t limit = frames_in(backlog_limit, format.rate) * format.channels;
    // At 48 kHz stereo the limit is 19200 samples. A queue of 20000 loses its oldest 16160 and
    // keeps the newest 3840. Both figures are multiples of the channel count, so the channels stay
    // in step.
    if (input->fifo.size() > limit) {
      const std::size_t keep = frames_in(cushion, format.rate) * format.channels;
      input->fifo.erase(input->fifo.begin(), input->fifo.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* p) {
    auto* c = static_cast<OthersCapture*>(p);
    c->mix();
    // A time event fires once, so each tick sets the next. Ticks may come late, since the interval
    // starts after the mixing; `mix` makes up for that by counting from the clock.
    pa_context_rttime_restart(c->conn_->context(), e, pa_rtclock_now() + tick_us);
  }

  // Mixes the frames that have come due since the last tick and delivers them.
  void mix() {
    const auto now = Clock::now();
    // Counting the total since the start, not the time since the last tick, keeps rounding from
    // adding up. At 48 kHz, ticks at 10.5 ms and 21 ms find 504 and 1008 frames due, so each mixes
    // 504.
    const std::uint64_t due = frames_in(now - started_, format_.rate);
    const std::uint64_t max_step = frames_in(catch_up_limit, format_.rate);
    // After a stall of 350 ms at 48 kHz, 16800 frames are due but only the last 4800 are mixed.
    // The subtraction cannot wrap, because the clock is steady and `emitted_` never passes an
    // earlier `due`.
    if (due - emitted_ > max_step) emitted_ = due - max_step;
    const std::size_t frames = due - emitted_;
    if (frames == 0) return;
    const std::size_t want = frames * format_.channels;
    const std::size_t ready = frames_in(cushion, format_.rate) * format_.channels;
    mixed_.assign(want, 0.0f);
    for (auto& [index, input] : inputs_) {
      auto& fifo = input->fifo;
      if (!input->primed && fifo.size() >= ready) input->primed = true;
      if (!input->primed) continue;
      const std::size_t take = std::min(want, fifo.size());
      for (std::size_t i = 0; i < take; ++i) mixed_[i] += fifo[i];
      fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(take));
      // A stream that runs dry gives what it has, leaves the rest of this mix silent, and must
      // gather a full cushion again before it rejoins. This makes one longer gap out of what could
      // be a gap at every tick.
      if (take < want) input->primed = false;
    }
    emitted_ += frames;
    SoundBufferList list;
    // The time of the first mixed frame: the samples waited about one cushion in their queues, and
    // the block itself spans `frames`. A 10 ms block is thus stamped 50 ms before now.
    list.captured_at = now - cushion -
                       std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(frames) / format_.rate));
    // The handler sees `mixed_` itself, which the next tick overwrites.
    list.buffers.push_back({format_.channels, mixed_});
    handler_(list);
  }

  std::unique_ptr<Connection> conn_;
  SoundCaptureHandler handler_;
  pa_sample_spec format_{};
  SinkInfo sink_;
  std::string own_pid_;
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;
  pa_time_event* timer_ = nullptr;
  Clock::time_point started_;
  std::uint64_t emitted_ = 0;
  std::vector<float> mixed_;
};

}  // namespace

core::Result<std::unique_ptr<SoundCaptureStream>> start_capture_of_others(const SoundCaptureConfig& config,
                                                                          SoundCaptureHandler handler) {
  return OthersCapture::start(config, std::move(handler));
}

}  // namespace tovanel::platform::pulse
