// The peer connection on GStreamer's webrtcbin.
//
// webrtcbin calls back on its own threads: its signals on the "webrtc:pc" thread, pad-added and
// the appsink callbacks on streaming threads, promise replies wherever the reply is made. Each
// callback here only pushes onto a queue or wakes a signal (pad-added also links the new pad to
// its appsink, which webrtcbin requires before data flows); every wait happens in the caller's
// coroutine. Work-arounds for webrtcbin 1.22 built in: the loopback address is added to the ICE
// agent explicitly, the codec preferences match the payloaders' caps, NACK/RTX stays off, track
// ids and the certificate's true fingerprint are written into the SDP text, and the other
// side's DTLS certificate is checked against its description here, since the DTLS elements
// accept any certificate.
//
// Until that check has passed, nothing the other side sends is handed on: the connected state,
// its data channels and tracks, and every event of a data channel are held, and dropped for good
// when the certificate is not the announced one.

// GCC 12 reports optionals moved through Asio's coroutine frames as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/log.hpp"
#include "session/peer/certificate.hpp"
#include "session/peer/ice.hpp"
#include "session/peer/peer.hpp"
#include "session/peer/sdp.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace tovanel::session {

using core::Error;
using core::Result;
using core::Status;

namespace {

constexpr const char* video_rtp_caps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack-pli=(boolean)true";
constexpr const char* audio_rtp_caps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2,"
    "minptime=(string)10,useinbandfec=(string)1";
// profile/level must be declared here because the codec preferences carry profile-level-id.
constexpr const char* h264_sample_caps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
constexpr const char* opus_sample_caps =
    "audio/x-opus,channel-mapping-family=(int)0,channels=(int)2,rate=(int)48000";
constexpr auto gathering_limit = std::chrono::seconds(4);
constexpr auto promise_limit = std::chrono::seconds(15);
// How long closing a connection waits for the other side to close its data channels too.
constexpr auto channel_close_limit = std::chrono::milliseconds(1000);
// A connected peer sends something at least every 2 s (media, RTCP reports, data, or else its
// keepalive): this long without a single packet from it means it is gone, with or without the
// signalling server. The stack itself would notice only after some 45 s.
constexpr auto silence_limit = std::chrono::seconds(5);
constexpr auto silence_check_period = std::chrono::milliseconds(500);
// RTCP reports are what a receiving side sends when nothing else is going on: at most this far
// apart (RTP's own default allows several seconds, too close to the silence limit), and still a
// small share of the bandwidth.
constexpr auto rtcp_report_interval = std::chrono::seconds(1);
// When this side has sent nothing at all for this long, it sends its keepalive at the next check.
// The RTP session randomises its report interval up to about 1.25 times `rtcp_report_interval`,
// so while media flows the reports come sooner and the keepalive only fills the gaps of a
// connection without media (RTCP starts only with RTP). The other side then hears something at
// least every 2 s, with room in the silence limit for a lost keepalive or a short stall.
constexpr auto keepalive_gap = std::chrono::milliseconds(1500);

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::shared_ptr<spdlog::logger> log() {
  return core::logger("tovanel::peer");
}

std::string take_error(GError* err, std::string_view fallback) {
  std::string text = err && err->message ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return text;
}

using StructurePtr = std::shared_ptr<GstStructure>;

// The outcome of one webrtcbin promise: replied (with an optional structure) or not.
struct PromiseReply {
  bool replied = false;
  StructurePtr reply;
};

struct PromiseContext {
  core::Sender<PromiseReply> tx;
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* ctx = static_cast<PromiseContext*>(data);
  PromiseReply r;
  r.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (r.replied) {
    if (const GstStructure* s = gst_promise_get_reply(promise))
      r.reply = StructurePtr(gst_structure_copy(s), gst_structure_free);
  }
  ctx->tx.send(std::move(r));
}

// Starts a webrtcbin action with a fresh promise and waits (at most `promise_limit`) for it.
template <class Start>
asio::awaitable<Result<StructurePtr>> call_with_promise(Start start) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [tx, rx] = core::make_queue<PromiseReply>();
  auto* ctx = new PromiseContext{std::move(tx)};
  GstPromise* promise = gst_promise_new_with_change_func(
      on_promise_changed, ctx, [](gpointer d) { delete static_cast<PromiseContext*>(d); });
  start(promise);
  gst_promise_unref(promise);
  asio::steady_timer timer(co_await asio::this_coro::executor, promise_limit);
  auto outcome = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Error("the WebRTC stack did not answer in time");
  auto reply = std::get<0>(std::move(outcome));
  if (!reply || !reply->replied) co_return Error("the WebRTC stack gave up the operation");
  if (reply->reply && gst_structure_has_field(reply->reply.get(), "error")) {
    GError* err = nullptr;
    gst_structure_get(reply->reply.get(), "error", G_TYPE_ERROR, &err, nullptr);
    co_return Error(take_error(err, "the WebRTC stack refused the operation"));
  }
  co_return reply->reply;
}

std::uint32_t random_ssrc() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

ConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::Closed;
  }
  return ConnectionState::Failed;
}

struct ChannelState;
struct TrackSink;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the other side last sent anything and when this side did, shared with the probes on the
// sockets, and the watch that fails a connected connection once the other side has gone quiet for
// `silence_limit` and sends the keepalive once this side has for `keepalive_gap`.
struct Liveness {
  std::atomic<std::int64_t> last_heard{0};  // steady clock, ns
  std::atomic<std::int64_t> last_sent{0};   // steady clock, ns
  std::optional<Keepalive> keepalive;       // set before the connection starts, then only read
  std::mutex mutex;                         // guards everything below; taken before PeerCore's
  PeerCore* core = nullptr;                 // cleared when the connection stops
  GstClockID watch = nullptr;
  bool stopped = false;
};

}  // namespace

struct PeerCore : std::enable_shared_from_this<PeerCore> {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  PeerOptions options;
  core::WakeSignal gathered;
  // The kinds of candidate a complete local description holds: host candidates unless only
  // relayed ones are allowed, and relay candidates when a TURN server was taken.
  bool gathers_host = true;
  bool gathers_relay = false;

  std::mutex mutex;  // guards everything below up to the gate
  core::Sender<PeerEvent> events;
  std::optional<ConnectionState> last_state;
  bool finished = false;  // failed or closed was reported
  bool closed = false;    // close() has begun
  bool playing = false;
  std::vector<sdp::Msid> msids;
  std::vector<std::weak_ptr<ChannelState>> channels;
  std::vector<GstWebRTCDataChannel*> channel_handles;  // referenced; in the order of `channels`
  std::vector<std::shared_ptr<TrackSink>> sinks;
  std::vector<GstElement*> dtls_decoders;  // referenced; they report the peer's certificate
  bool silent = false;                     // the other side went quiet once connected
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();

  // The gate in front of everything the other side sends. Taken before `mutex`, never after it.
  enum class Trust { Unchecked, Trusted, Refused };
  std::mutex gate_mutex;  // guards everything below and changes of `trust`
  std::atomic<Trust> trust{Trust::Unchecked};
  std::vector<std::function<void()>> held;
  // The other side's description as it came (the JSON text the password proof is bound to) and
  // as applied; until the certificate is checked, the newest one, which the check must cover.
  std::string remote_text;
  std::string remote_sdp;
  std::string verified_pem;            // the certificate that passed, once trusted
  std::optional<std::string> refusal;  // why the certificate was refused
  std::optional<std::string> overrun;  // the label of the channel filled past its limit, under `mutex`

  ~PeerCore();
  void report(ConnectionState s);
  void publish(ConnectionState s);
  Status ensure_playing();
  // Closes every open data channel and waits, at most `limit`, until each has closed at both ends.
  // Stopping alone tells the other side nothing it would notice soon; a closed channel it notices
  // at once, with or without the signalling server. Blocking.
  void close_channels(std::chrono::milliseconds limit);
  void stop();
  void on_pad_added(GstPad* pad);
  void on_data_channel(GstWebRTCDataChannel* channel);
  DataChannelPtr wrap_channel(GstWebRTCDataChannel* channel);
  void on_dtls_decoder(GstElement* decoder);
  void on_peer_certificate(std::string_view pem);
  // Marks the certificate refused and fails the connection; `gate` holds `gate_mutex` and is
  // released here.
  void refuse(std::unique_lock<std::mutex>& gate, std::string why);
  // The other side sent more on the channel `label` than its reader took: the connection fails.
  void overrun_by(const std::string& label);
  // A receiving socket of the connection: every packet that comes through it counts as a sign
  // of life of the other side.
  void on_receiver(GstElement* source);
  // A sending socket of the connection: every packet that goes through it tells the other side
  // that this one is alive.
  void on_sender(GstElement* sink);
  // The data channel `label` while it is open at this side and the connection goes on, with a
  // reference for the caller; null otherwise.
  GstWebRTCDataChannel* open_channel(std::string_view label);
  // Once connected: from now on, a silence of the other side of `silence_limit` fails the
  // connection, and one of this side of `keepalive_gap` sends the keepalive.
  void watch_silence();
  void stop_watching();
  // Called by the watch: the other side has sent nothing for `silence_limit`.
  void on_silence();

  // Runs `deliver` at once when the other side's certificate has been found to be the announced
  // one, keeps it until then, and drops it when the certificate was refused.
  void when_trusted(std::function<void()> deliver);
};

namespace {

// One data channel's queue and back-pressure signal, shared with its signal handlers.
struct ChannelState {
  std::string label;
  std::weak_ptr<PeerCore> peer;
  std::mutex mutex;  // guards tx and rx
  core::Sender<ChannelEvent> tx;
  std::optional<core::Receiver<ChannelEvent>> rx;
  core::WakeSignal writable;
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};  // this side has closed it
  std::atomic<bool> ended{false};
  // Bytes of received messages handed on and not yet let go of by the reader, and their limit.
  std::shared_ptr<std::atomic<std::uint64_t>> held = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> limit{DataChannel::default_receive_limit};

  void push(ChannelEvent e) {
    std::lock_guard lock(mutex);
    tx.send(std::move(e));
  }
  // Hands a received message on, counted against the limit until the reader lets go of it. False
  // when it would pass the limit; it is then dropped.
  bool push_message(ChannelEvent e) {
    const std::uint64_t size = e.data.size();
    if (held->fetch_add(size) + size > limit.load()) {
      held->fetch_sub(size);
      return false;
    }
    e.receipt = std::shared_ptr<void>(nullptr, [held = held, size](void*) { held->fetch_sub(size); });
    push(std::move(e));
    return true;
  }
  // This side closes it: sending stops at once, not when the stack reports the close, so a bulk
  // sender waiting for the buffer to drain gives up too. False when it was closing already.
  bool begin_close() {
    if (closing.exchange(true)) return false;
    open = false;
    writable.notify();
    return true;
  }
  void end() {
    ended = true;
    {
      std::lock_guard lock(mutex);
      tx.reset();
    }
    writable.notify();
  }
};

using ChannelRef = std::shared_ptr<ChannelState>;

ChannelState& channel_of(gpointer data) {
  return **static_cast<ChannelRef*>(data);
}

// Hands a channel's event on through the connection's gate.
void deliver(gpointer data, std::function<void(ChannelState&)> step) {
  const ChannelRef& st = *static_cast<ChannelRef*>(data);
  auto peer = st->peer.lock();
  if (!peer) return;
  peer->when_trusted([st, step = std::move(step)] { step(*st); });
}

void mark_open(ChannelState& st) {
  // A channel this side has closed stays closed, also when its open event comes afterwards.
  if (st.closing) return;
  st.open = true;
  st.push({ChannelEvent::Kind::Open, {}, false});
  st.writable.notify();
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  deliver(data, mark_open);
}

// One channel closing ends only that channel: the sessions decide what a closed "control" or
// "files" means for them.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  deliver(data, [](ChannelState& st) {
    if (st.ended.exchange(true)) return;
    st.open = false;
    st.push({ChannelEvent::Kind::Close, {}, false});
    st.end();
  });
}

void on_channel_error(GstWebRTCDataChannel*, GError* err, gpointer data) {
  std::string text = err && err->message ? err->message : "data channel error";
  deliver(data,
          [e = ChannelEvent{ChannelEvent::Kind::Error, std::vector<std::uint8_t>(text.begin(), text.end()),
                            true}](ChannelState& st) mutable { st.push(std::move(e)); });
}

void push_received(ChannelState& st, ChannelEvent e) {
  if (st.push_message(std::move(e))) return;
  if (auto peer = st.peer.lock()) peer->overrun_by(st.label);
}

void on_channel_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  std::string_view s = str ? str : "";
  deliver(data, [e = ChannelEvent{ChannelEvent::Kind::Message, std::vector<std::uint8_t>(s.begin(), s.end()),
                                  true}](ChannelState& st) mutable { push_received(st, std::move(e)); });
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  deliver(data, [e = ChannelEvent{ChannelEvent::Kind::Message, std::vector<std::uint8_t>(p, p + size),
                                  false}](ChannelState& st) mutable { push_received(st, std::move(e)); });
}

void on_channel_low(GstWebRTCDataChannel*, gpointer data) {
  channel_of(data).writable.notify();
}

template <class F>
void connect_channel(GstWebRTCDataChannel* ch, const char* signal, F handler, const ChannelRef& st) {
  g_signal_connect_data(
      ch, signal, G_CALLBACK(handler), new ChannelRef(st),
      [](gpointer d, GClosure*) { delete static_cast<ChannelRef*>(d); }, GConnectFlags(0));
}

class DataChannelImpl final : public DataChannel {
 public:
  DataChannelImpl(std::shared_ptr<PeerCore> core, GstWebRTCDataChannel* ch, ChannelRef st)
      : core_(std::move(core)), ch_(ch), st_(std::move(st)) {}
  ~DataChannelImpl() override {
    // Nobody took the events: nobody will read them.
    {
      std::lock_guard lock(st_->mutex);
      st_->rx.reset();
    }
    g_object_unref(ch_);
  }

  const std::string& label() const override { return st_->label; }
  bool is_open() const override { return st_->open && !st_->ended && !peer_closed(); }

  Status send_text(std::string_view text) override {
    if (!is_open()) return Error("the data channel is not open");
    std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, copy.c_str(), &err))
      return Error(take_error(err, "the data channel refused the message"));
    return {};
  }

  Status send_binary(std::span<const std::uint8_t> bytes) override {
    if (!is_open()) return Error("the data channel is not open");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    bool ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) return Error(take_error(err, "the data channel refused the message"));
    return {};
  }

  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }

  asio::awaitable<bool> wait_writable(std::uint64_t high_mark) override {
    for (;;) {
      if (!is_open()) co_return false;
      if (buffered_amount() <= high_mark) co_return true;
      co_await st_->writable.wait();
    }
  }

  bool wait_writable_for(std::chrono::milliseconds timeout, std::uint64_t high_mark) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!is_open()) return false;
      if (buffered_amount() <= high_mark) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      st_->writable.wait_for(left);
    }
  }

  void close() override {
    st_->begin_close();
    if (!peer_closed()) gst_webrtc_data_channel_close(ch_);
  }

  void set_receive_limit(std::uint64_t bytes) override { st_->limit = bytes; }

  core::Receiver<ChannelEvent> take_events() override {
    std::lock_guard lock(st_->mutex);
    if (!st_->rx) return {};
    auto rx = std::move(*st_->rx);
    st_->rx.reset();
    return rx;
  }

 private:
  bool peer_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  std::shared_ptr<PeerCore> core_;
  GstWebRTCDataChannel* ch_;
  ChannelRef st_;
};

// A remote track's appsink and packet queue, shared with the appsink callbacks.
struct TrackSink {
  MediaKind kind = MediaKind::Video;
  std::uint8_t payload_type = 0;
  GstElement* appsink = nullptr;  // owned by the pipeline
  std::mutex mutex;               // guards tx and rx
  core::Sender<std::vector<std::uint8_t>> tx;
  std::optional<core::Receiver<std::vector<std::uint8_t>>> rx;

  void end() {
    std::lock_guard lock(mutex);
    tx.reset();
  }
};

using SinkRef = std::shared_ptr<TrackSink>;

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
  auto& st = **static_cast<SinkRef*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      std::vector<std::uint8_t> packet(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
      std::lock_guard lock(st.mutex);
      st.tx.send(std::move(packet));
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void on_sink_eos(GstAppSink*, gpointer data) {
  (*static_cast<SinkRef*>(data))->end();
}

class RemoteTrackImpl final : public RemoteTrack {
 public:
  RemoteTrackImpl(std::shared_ptr<PeerCore> core, SinkRef sink)
      : core_(std::move(core)), sink_(std::move(sink)) {}
  MediaKind kind() const override { return sink_->kind; }
  std::uint8_t payload_type() const override { return sink_->payload_type; }
  core::Receiver<std::vector<std::uint8_t>> take_packets() override {
    std::lock_guard lock(sink_->mutex);
    if (!sink_->rx) return {};
    auto rx = std::move(*sink_->rx);
    sink_->rx.reset();
    return rx;
  }
  void request_keyframe() override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
    }
    // Upstream into webrtcbin, whose RTP session turns it into an RTCP PLI to the sender.
    GstPad* pad = gst_element_get_static_pad(sink_->appsink, "sink");
    if (!pad) return;
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }

 private:
  std::shared_ptr<PeerCore> core_;
  SinkRef sink_;
};

class LocalTrackImpl final : public LocalTrack {
 public:
  LocalTrackImpl(std::shared_ptr<PeerCore> core, MediaKind kind, std::uint32_t ssrc, GstElement* appsrc)
      : core_(std::move(core)), kind_(kind), ssrc_(ssrc), appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
  ~LocalTrackImpl() override { gst_object_unref(appsrc_); }

  MediaKind kind() const override { return kind_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  std::uint8_t payload_type() const override {
    return kind_ == MediaKind::Video ? sdp::h264_payload_type : sdp::opus_payload_type;
  }

  Status write_sample(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds duration) override {
    if (stopped_->load()) return Error("the track has stopped");
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return Error("the peer connection is closed");
    }
    GstClock* clock = gst_element_get_clock(core_->pipeline);
    if (!clock) return Error("the peer connection is not running");
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(core_->pipeline);
    GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buf) = now > base ? now - base : 0;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (flow != GST_FLOW_OK)
      return Error(std::string("could not send the sample: ") + gst_flow_get_name(flow));
    return {};
  }

  core::WakeSignal keyframe_requests() const override { return keyframe_; }

  void stop() override { stopped_->store(true); }

  // On the source's pad: a sample that appsrc still held when the track stopped goes no further.
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    const auto& stopped = *static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
    return stopped->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev)) static_cast<core::WakeSignal*>(data)->notify();
    return GST_PAD_PROBE_OK;
  }

  core::WakeSignal keyframe_;
  // Shared with the pad probe, which may outlive the track.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<PeerCore> core_;
  MediaKind kind_;
  std::uint32_t ssrc_;
  GstElement* appsrc_;
};

// webrtcbin signal handlers; `data` is the PeerCore, alive while the pipeline runs.
void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  static_cast<PeerCore*>(data)->report(from_gst(s));
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState s;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
    static_cast<PeerCore*>(data)->report(ConnectionState::Failed);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<PeerCore*>(data)->gathered.notify();
}

void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  static_cast<PeerCore*>(data)->on_data_channel(ch);
}

void on_pad_added_signal(GstElement*, GstPad* pad, gpointer data) {
  static_cast<PeerCore*>(data)->on_pad_added(pad);
}

// The elements webrtcbin makes for itself that need a word: each DTLS transport's decoder takes
// our certificate and reports the other side's during the handshake, before any data of the
// connection can flow; each ICE transport's source is where everything the other side sends
// arrives and its sink where everything this side sends leaves (the ICE agent keeps its own
// connectivity checks to itself); each RTP session sends the reports that show this side is
// alive.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (name == "dtlssrtpdec") static_cast<PeerCore*>(data)->on_dtls_decoder(element);
  if (name == "nicesrc") static_cast<PeerCore*>(data)->on_receiver(element);
  if (name == "nicesink") static_cast<PeerCore*>(data)->on_sender(element);
  if (name == "rtpsession" && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "rtcp-min-interval"))
    g_object_set(element, "rtcp-min-interval",
                 static_cast<guint64>(std::chrono::nanoseconds(rtcp_report_interval).count()), nullptr);
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<Liveness>*>(data))
      ->last_heard.store(steady_now_ns(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<Liveness>*>(data))
      ->last_sent.store(steady_now_ns(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Sends the keepalive when its channel is open. The send only queues the message in the stack, so
// it may run on the clock's thread; it runs outside the watch's lock, with a reference of its own
// to the channel, which a connection that stops meanwhile leaves valid (the send then fails).
void send_keepalive(Liveness& liveness) {
  GstWebRTCDataChannel* channel = nullptr;
  {
    std::lock_guard lock(liveness.mutex);
    if (liveness.core) channel = liveness.core->open_channel(liveness.keepalive->channel);
  }
  if (!channel) return;
  // Counted from now, whatever the stack makes of it: the next one follows a gap later.
  liveness.last_sent.store(steady_now_ns(), std::memory_order_relaxed);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel, liveness.keepalive->text.c_str(), &err))
    log()->debug("the keepalive was not sent: {}", take_error(err, "the data channel refused it"));
  g_object_unref(channel);
}

gboolean on_liveness_check(GstClock*, GstClockTime, GstClockID, gpointer data) {
  auto& liveness = **static_cast<std::shared_ptr<Liveness>*>(data);
  const auto now = steady_now_ns();
  if (std::chrono::nanoseconds(now - liveness.last_heard.load()) >= silence_limit) {
    // Under the lock, so that the connection cannot stop (and go) while it is told.
    std::lock_guard lock(liveness.mutex);
    if (liveness.core) liveness.core->on_silence();
    return TRUE;
  }
  if (liveness.keepalive && std::chrono::nanoseconds(now - liveness.last_sent.load()) >= keepalive_gap)
    send_keepalive(liveness);
  return TRUE;
}

void on_peer_pem(GObject* decoder, GParamSpec*, gpointer data) {
  gchar* pem = nullptr;
  g_object_get(decoder, "peer-pem", &pem, nullptr);
  static_cast<PeerCore*>(data)->on_peer_certificate(pem ? pem : "");
  g_free(pem);
}

// A sync handler that drops a message owns it. Each message holds a reference to the element
// that posted it, so one left alive keeps that element, and with it the whole pipeline and its
// threads and sockets, alive after the connection is gone.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
    static_cast<PeerCore*>(data)->report(ConnectionState::Failed);
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

GstCaps* caps_of(MediaKind kind) {
  return gst_caps_from_string(kind == MediaKind::Video ? video_rtp_caps : audio_rtp_caps);
}

}  // namespace

void PeerCore::report(ConnectionState s) {
  // Connected means the other side may now be talked to: only once its certificate passed.
  if (s == ConnectionState::Connected) {
    when_trusted([this] { publish(ConnectionState::Connected); });
    return;
  }
  publish(s);
}

void PeerCore::publish(ConnectionState s) {
  std::vector<std::shared_ptr<ChannelState>> to_wake;
  {
    std::lock_guard lock(mutex);
    if (closed || finished || last_state == s) return;
    last_state = s;
    if (s == ConnectionState::Failed || s == ConnectionState::Closed) {
      finished = true;
      for (auto& w : channels)
        if (auto c = w.lock()) to_wake.push_back(std::move(c));
    }
    events.send(s);
  }
  if (s == ConnectionState::Connected) watch_silence();
  // Bulk senders waiting for the buffer to drain must not wait for a connection that is gone.
  for (auto& c : to_wake) {
    c->open = false;
    c->writable.notify();
  }
}

Status PeerCore::ensure_playing() {
  {
    std::lock_guard lock(mutex);
    if (closed) return Error("the peer connection is closed");
    if (playing) return {};
    playing = true;
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the WebRTC pipeline did not start");
  return {};
}

void PeerCore::on_pad_added(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto sink = std::make_shared<TrackSink>();
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(s, "media");
    sink->kind = media && std::string_view(media) == "audio" ? MediaKind::Audio : MediaKind::Video;
    int pt = 0;
    if (gst_structure_get_int(s, "payload", &pt)) sink->payload_type = static_cast<std::uint8_t>(pt);
  }
  if (caps) gst_caps_unref(caps);
  auto [tx, rx] = core::make_queue<std::vector<std::uint8_t>>();
  sink->tx = std::move(tx);
  sink->rx = std::move(rx);

  GstElement* appsink = gst_element_factory_make("appsink", nullptr);
  if (!appsink) return;
  g_object_set(appsink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  callbacks.eos = on_sink_eos;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new SinkRef(sink),
                             [](gpointer d) { delete static_cast<SinkRef*>(d); });
  sink->appsink = appsink;
  gst_bin_add(GST_BIN(pipeline), appsink);
  gst_element_sync_state_with_parent(appsink);
  GstPad* sinkpad = gst_element_get_static_pad(appsink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);

  std::shared_ptr<PeerCore> self = weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    sinks.push_back(sink);
  }
  when_trusted([this, track = RemoteTrackPtr(std::make_shared<RemoteTrackImpl>(self, sink))] {
    std::lock_guard lock(mutex);
    if (!closed) events.send(track);
  });
}

DataChannelPtr PeerCore::wrap_channel(GstWebRTCDataChannel* ch) {
  auto self = weak_from_this().lock();
  if (!self) return nullptr;
  auto st = std::make_shared<ChannelState>();
  gchar* label = nullptr;
  GstWebRTCDataChannelState ready;
  g_object_get(ch, "label", &label, "ready-state", &ready, nullptr);
  st->label = label ? label : "";
  g_free(label);
  st->peer = self;
  auto [tx, rx] = core::make_queue<ChannelEvent>();
  st->tx = std::move(tx);
  st->rx = std::move(rx);
  g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(DataChannel::low_mark), nullptr);
  connect_channel(ch, "on-open", on_channel_open, st);
  connect_channel(ch, "on-close", on_channel_close, st);
  connect_channel(ch, "on-error", on_channel_error, st);
  connect_channel(ch, "on-message-string", on_channel_string, st);
  connect_channel(ch, "on-message-data", on_channel_data, st);
  connect_channel(ch, "on-buffered-amount-low", on_channel_low, st);
  // A channel the other side opened is open by the time webrtcbin hands it over.
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) when_trusted([st] { mark_open(*st); });
  {
    std::lock_guard lock(mutex);
    channels.push_back(st);
    channel_handles.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
  }
  return std::make_shared<DataChannelImpl>(self, GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)), st);
}

void PeerCore::on_data_channel(GstWebRTCDataChannel* ch) {
  auto channel = wrap_channel(ch);
  if (!channel) return;
  when_trusted([this, channel] {
    std::lock_guard lock(mutex);
    if (!closed) events.send(channel);
  });
}

void PeerCore::on_dtls_decoder(GstElement* decoder) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    dtls_decoders.push_back(GST_ELEMENT(gst_object_ref(decoder)));
  }
  // Set while the decoder is still stopped, before its encoder half takes the connection.
  g_object_set(decoder, "pem", process_certificate().pem.c_str(), nullptr);
  g_signal_connect(decoder, "notify::peer-pem", G_CALLBACK(on_peer_pem), this);
}

void PeerCore::on_peer_certificate(std::string_view pem) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
  }
  std::unique_lock gate(gate_mutex);
  switch (trust.load()) {
    case Trust::Refused:
      return;
    case Trust::Trusted:
      // Every transport, and a handshake done again, must show the certificate already checked:
      // the proof was bound to that one.
      if (pem.empty() || same_certificate(pem, verified_pem)) return;
      refuse(gate, "the peer presented another certificate than the one it was trusted with");
      return;
    case Trust::Unchecked:
      break;
  }
  auto verdict = check_peer_certificate(remote_text, remote_sdp, pem);
  if (!verdict) {
    refuse(gate, verdict.error().to_string());
    return;
  }
  verified_pem = pem;
  // Everything held so far goes on in its order before anything that comes after.
  for (auto& f : held) f();
  held.clear();
  trust = Trust::Trusted;
}

void PeerCore::refuse(std::unique_lock<std::mutex>& gate, std::string why) {
  trust = Trust::Refused;
  refusal = why;
  std::vector<std::function<void()>> dropped;
  dropped.swap(held);
  gate.unlock();
  log()->debug("the peer's DTLS certificate is refused: {}", why);
  publish(ConnectionState::Failed);
}

void PeerCore::overrun_by(const std::string& label) {
  {
    std::lock_guard lock(mutex);
    if (closed || overrun) return;
    overrun = label;
  }
  log()->debug("the peer sent more on data channel {} than was read", label);
  publish(ConnectionState::Failed);
}

void PeerCore::on_receiver(GstElement* source) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (!pad) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_received, new std::shared_ptr<Liveness>(liveness),
                    [](gpointer d) { delete static_cast<std::shared_ptr<Liveness>*>(d); });
  gst_object_unref(pad);
}

void PeerCore::on_sender(GstElement* sink) {
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_sent, new std::shared_ptr<Liveness>(liveness),
                    [](gpointer d) { delete static_cast<std::shared_ptr<Liveness>*>(d); });
  gst_object_unref(pad);
}

GstWebRTCDataChannel* PeerCore::open_channel(std::string_view label) {
  std::lock_guard lock(mutex);
  if (closed || finished) return nullptr;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto st = channels[i].lock();
    if (st && st->label == label && st->open && !st->closing && !st->ended)
      return GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_handles[i]));
  }
  return nullptr;
}

// Not under `mutex`, which the watch takes after its own lock. The silence, and the gap before the
// first keepalive, count from the moment the connection is up.
void PeerCore::watch_silence() {
  liveness->last_heard = steady_now_ns();
  liveness->last_sent = steady_now_ns();
  std::lock_guard lock(liveness->mutex);
  if (liveness->watch || liveness->stopped) return;
  liveness->core = this;
  GstClock* clock = gst_system_clock_obtain();
  const auto period = static_cast<GstClockTime>(std::chrono::nanoseconds(silence_check_period).count());
  liveness->watch = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + period, period);
  gst_object_unref(clock);
  gst_clock_id_wait_async(liveness->watch, on_liveness_check, new std::shared_ptr<Liveness>(liveness),
                          [](gpointer d) { delete static_cast<std::shared_ptr<Liveness>*>(d); });
}

void PeerCore::stop_watching() {
  GstClockID watch = nullptr;
  {
    std::lock_guard lock(liveness->mutex);
    liveness->stopped = true;
    liveness->core = nullptr;
    watch = std::exchange(liveness->watch, nullptr);
  }
  if (!watch) return;
  gst_clock_id_unschedule(watch);
  gst_clock_id_unref(watch);
}

void PeerCore::on_silence() {
  {
    std::lock_guard lock(mutex);
    if (closed || finished || silent) return;
    silent = true;
  }
  log()->debug("nothing heard from the peer for {} s", std::chrono::seconds(silence_limit).count());
  publish(ConnectionState::Failed);
}

void PeerCore::when_trusted(std::function<void()> deliver) {
  if (trust.load(std::memory_order_acquire) == Trust::Trusted) {
    deliver();
    return;
  }
  std::unique_lock lock(gate_mutex);
  switch (trust.load()) {
    case Trust::Trusted:
      lock.unlock();
      deliver();
      return;
    case Trust::Unchecked:
      held.push_back(std::move(deliver));
      return;
    case Trust::Refused:
      return;
  }
}

void PeerCore::close_channels(std::chrono::milliseconds limit) {
  std::vector<std::pair<GstWebRTCDataChannel*, std::shared_ptr<ChannelState>>> closing;
  {
    std::lock_guard lock(mutex);
    if (closed || finished) return;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      auto st = channels[i].lock();
      if (!st || st->ended || !(st->open || st->closing)) continue;
      closing.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_handles[i])), std::move(st));
    }
  }
  for (auto& [ch, st] : closing) {
    if (st->begin_close()) gst_webrtc_data_channel_close(ch);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto all_ended = [&] {
    return std::all_of(closing.begin(), closing.end(), [](const auto& c) { return c.second->ended.load(); });
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& [ch, st] : closing) g_object_unref(ch);
}

void PeerCore::stop() {
  // Before taking `mutex`: the watch takes its own lock first and then `mutex`.
  stop_watching();
  std::vector<std::shared_ptr<ChannelState>> chans;
  std::vector<std::shared_ptr<TrackSink>> ended_sinks;
  std::vector<GstElement*> decoders;
  std::vector<GstWebRTCDataChannel*> handles;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    for (auto& w : channels)
      if (auto c = w.lock()) chans.push_back(std::move(c));
    ended_sinks = sinks;
    decoders.swap(dtls_decoders);
    handles.swap(channel_handles);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstWebRTCDataChannel* h : handles) g_object_unref(h);
  g_signal_handlers_disconnect_by_data(webrtc, this);
  g_signal_handlers_disconnect_by_data(pipeline, this);
  for (GstElement* d : decoders) {
    g_signal_handlers_disconnect_by_data(d, this);
    gst_object_unref(d);
  }
  // What was held for a certificate that never came holds channels and tracks, which hold this
  // connection: let them go.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(gate_mutex);
    dropped.swap(held);
  }
  for (auto& c : chans) {
    if (!c->ended.exchange(true)) c->push({ChannelEvent::Kind::Close, {}, false});
    c->open = false;
    c->end();
  }
  for (auto& s : ended_sinks) s->end();
  std::lock_guard lock(mutex);
  events.reset();
}

PeerCore::~PeerCore() {
  stop();
  if (pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
}

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

PeerOptions PeerOptions::defaults() {
  PeerOptions o;
  o.force_relay = ice::force_relay_from_env();
  o.bind_addresses = ice::default_bind_addresses();
  o.keepalive = Keepalive{"control", protocol::write_control(protocol::ControlMsg::ScreenInfo{0, 0})};
  return o;
}

PeerConnection::PeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  core_->stop();
}

std::optional<std::string> PeerConnection::certificate_refusal() const {
  std::lock_guard gate(core_->gate_mutex);
  return core_->refusal;
}

std::optional<std::string> PeerConnection::overrun() const {
  std::lock_guard lock(core_->mutex);
  return core_->overrun;
}

bool PeerConnection::went_silent() const {
  std::lock_guard lock(core_->mutex);
  return core_->silent;
}

Result<LocalTrackPtr> PeerConnection::add_track(const LocalTrackSettings& wanted) {
  auto& c = *core_;
  const bool video = wanted.kind == MediaKind::Video;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!appsrc || !pay || !filter) {
    for (GstElement* e : {appsrc, pay, filter})
      if (e) gst_object_unref(e);
    return Error("could not add track: a GStreamer element is missing");
  }
  const std::uint32_t ssrc = random_ssrc();
  GstCaps* sample_caps = gst_caps_from_string(video ? h264_sample_caps : opus_sample_caps);
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", sample_caps, nullptr);
  gst_caps_unref(sample_caps);
  g_object_set(pay, "pt", video ? sdp::h264_payload_type : sdp::opus_payload_type, "ssrc", ssrc, nullptr);
  if (video) {
    g_object_set(pay, "config-interval", -1, "mtu", 1200u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  }
  GstCaps* rtp_caps = gst_caps_from_string(
      video ? "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000"
            : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
  g_object_set(filter, "caps", rtp_caps, nullptr);
  gst_caps_unref(rtp_caps);
  gst_bin_add_many(GST_BIN(c.pipeline), appsrc, pay, filter, nullptr);
  if (!gst_element_link_many(appsrc, pay, filter, nullptr))
    return Error("could not add track: linking failed");

  GstPad* sinkpad = gst_element_request_pad_simple(c.webrtc, "sink_%u");
  if (!sinkpad) return Error("could not add track: webrtcbin gave no sink pad");
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
    g_object_set(sinkpad, "msid", wanted.stream_id.c_str(), nullptr);
  GstPad* srcpad = gst_element_get_static_pad(filter, "src");
  const bool linked = gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
  gst_object_unref(srcpad);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  gst_object_unref(sinkpad);
  if (!linked || !trans) {
    if (trans) gst_object_unref(trans);
    return Error("could not add track: linking to webrtcbin failed");
  }
  GstCaps* prefs = caps_of(wanted.kind);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs,
               nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(trans);

  auto track = std::make_shared<LocalTrackImpl>(core_, wanted.kind, ssrc, appsrc);
  GstPad* srcpad_app = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(srcpad_app, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &LocalTrackImpl::on_upstream_event,
                    new core::WakeSignal(track->keyframe_),
                    [](gpointer d) { delete static_cast<core::WakeSignal*>(d); });
  gst_pad_add_probe(srcpad_app, GST_PAD_PROBE_TYPE_BUFFER, &LocalTrackImpl::on_buffer,
                    new std::shared_ptr<std::atomic<bool>>(track->stopped_),
                    [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d); });
  gst_object_unref(srcpad_app);
  for (GstElement* e : {appsrc, pay, filter}) gst_element_sync_state_with_parent(e);
  {
    std::lock_guard lock(c.mutex);
    c.msids.push_back({video ? "video" : "audio", wanted.stream_id, wanted.track_id});
  }
  return LocalTrackPtr(track);
}

Status PeerConnection::add_receive_transceiver(MediaKind kind) {
  GstCaps* prefs = caps_of(kind);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(core_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        prefs, &trans);
  gst_caps_unref(prefs);
  if (!trans) return Error("could not add a receive-only transceiver");
  gst_object_unref(trans);
  return {};
}

Result<DataChannelPtr> PeerConnection::create_data_channel(const std::string& label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return Error("could not create data channel \"" + label + "\"");
  auto channel = core_->wrap_channel(ch);
  g_object_unref(ch);
  if (!channel) return Error("could not create data channel \"" + label + "\"");
  return channel;
}

namespace {

asio::awaitable<Status> create_and_set_local(PeerCore& c, bool offer) {
  if (auto st = c.ensure_playing(); !st) co_return st;
  auto reply = co_await call_with_promise([&](GstPromise* p) {
    g_signal_emit_by_name(c.webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
  });
  const char* what = offer ? "could not create the offer" : "could not create the answer";
  if (!reply) co_return std::move(reply).error().context(what);
  GstWebRTCSessionDescription* desc = nullptr;
  if (*reply)
    gst_structure_get(reply->get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                      nullptr);
  if (!desc) co_return Error(what);
  auto set = co_await call_with_promise(
      [&](GstPromise* p) { g_signal_emit_by_name(c.webrtc, "set-local-description", desc, p); });
  gst_webrtc_session_description_free(desc);
  if (!set) co_return std::move(set).error().context("could not set the local description");
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> PeerConnection::create_offer() {
  return create_and_set_local(*core_, true);
}
asio::awaitable<Status> PeerConnection::create_answer() {
  return create_and_set_local(*core_, false);
}

void PeerConnection::close_blocking() {
  core_->close_channels(channel_close_limit);
  core_->stop();
}

asio::awaitable<void> PeerConnection::close() {
  // Closing the channels waits for the other side, and stopping joins webrtcbin's threads, which
  // may take a while: do it off the runtime.
  auto [tx, rx] = core::make_queue<bool>();
  std::thread([core = core_, tx = std::move(tx)]() mutable {
    core->close_channels(channel_close_limit);
    core->stop();
    // The connection is let go of by its owners, on the runtime, not by this thread after it
    // has handed back: that could be the last reference, and the pipeline's end would then
    // overlap whatever the owner does next, the end of the process included.
    core.reset();
    tx.send(true);
  }).detach();
  co_await rx.receive();
}

void preload_peer_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_gstreamer();
    (void)process_certificate();
    // A throwaway connection taken as far as an offer: GStreamer loads every plugin a real one
    // uses (ICE, DTLS, SRTP, SCTP, RTP) and its DTLS elements make their default key, which
    // they do once per process whatever certificate is set afterwards. No socket is opened.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
      if (webrtc) gst_object_unref(webrtc);
      if (pipeline) gst_object_unref(pipeline);
      return;
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    if (gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      for (MediaKind kind : {MediaKind::Video, MediaKind::Audio}) {
        GstCaps* prefs = caps_of(kind);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, prefs,
                              &trans);
        gst_caps_unref(prefs);
        if (trans) gst_object_unref(trans);
      }
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc, "create-data-channel", "preload", nullptr, &channel);
      if (channel) g_object_unref(channel);
      GstPromise* promise = gst_promise_new();
      g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
      gst_promise_wait(promise);
      gst_promise_unref(promise);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  });
}

Result<Peer> create_peer_connection(const std::vector<protocol::IceServer>& ice_servers) {
  return create_peer_connection(ice_servers, PeerOptions::defaults());
}

Result<Peer> create_peer_connection(const std::vector<protocol::IceServer>& ice_servers,
                                    const PeerOptions& options) {
  ensure_gstreamer();
  const char* context = "could not create peer connection";
  auto core = std::make_shared<PeerCore>();
  core->options = options;
  core->liveness->keepalive = options.keepalive;
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc) gst_object_unref(core->webrtc);
    core->webrtc = nullptr;
    return Error("the GStreamer element webrtcbin is missing").context(context);
  }
  gst_object_ref_sink(core->pipeline);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               static_cast<guint>(options.latency.count()), nullptr);
  if (options.force_relay)
    g_object_set(core->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  core->gathers_host = !options.force_relay;
  auto servers = ice::stack_servers(ice_servers);
  if (servers.stun) g_object_set(core->webrtc, "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) log()->warn("the TURN server of an ICE server entry was refused");
    core->gathers_relay = core->gathers_relay || ok;
  }

  GstWebRTCICE* agent = nullptr;
  g_object_get(core->webrtc, "ice-agent", &agent, nullptr);
  if (!agent) return Error("webrtcbin has no ICE agent").context(context);
  // libnice skips loopback unless told; naming the addresses also keeps it to them.
  g_object_set(agent, "ice-tcp", FALSE, nullptr);
  for (const auto& addr : options.bind_addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", addr.c_str(), &ok);
  }
  GObject* nice = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "agent"))
    g_object_get(agent, "agent", &nice, nullptr);
  if (nice) {
    // Without consent checks libnice never notices a peer that vanished.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck"))
      g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
    // UPnP would ask the local router to open ports and hold every gathering for its time-out.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp"))
      g_object_set(nice, "upnp", FALSE, nullptr);
    // Connectivity checks paced at the 5 ms that ICE allows rather than libnice's 20 ms: with the
    // few candidates a connection has, the checks finish some 50 ms sooner.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "stun-pacing-timer"))
      g_object_set(nice, "stun-pacing-timer", 5u, nullptr);
    g_object_unref(nice);
  }
  gst_object_unref(agent);

  auto [tx, rx] = core::make_queue<PeerEvent>();
  core->events = std::move(tx);
  PeerCore* raw = core.get();
  g_signal_connect(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), raw);
  g_signal_connect(core->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state), raw);
  g_signal_connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), raw);
  g_signal_connect(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel_signal), raw);
  g_signal_connect(core->webrtc, "pad-added", G_CALLBACK(on_pad_added_signal), raw);
  g_signal_connect(core->pipeline, "deep-element-added", G_CALLBACK(on_element_added), raw);
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, on_bus_message, raw, nullptr);
  gst_object_unref(bus);
  if (gst_element_set_state(core->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return Error("the WebRTC pipeline did not start").context(context);

  Peer peer;
  peer.gathered = core->gathered;
  peer.pc = std::make_shared<PeerConnection>(std::move(core));
  peer.events = std::move(rx);
  return peer;
}

namespace {

// Whether gathering is complete now and the local description holds a candidate of every kind
// this connection gathers. The stack's "complete" alone does not tell: it can be left over from an
// earlier gathering, and under load it has been seen before the relay candidate was written into
// the description.
bool gathered_into_description(PeerCore& c) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(c.webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return false;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(c.webrtc, "local-description", &desc, nullptr);
  if (!desc) return false;
  bool found = false;
  if (desc->sdp) {
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    found = text && (!c.gathers_host || sdp::count_candidates(text, "host") > 0) &&
            (!c.gathers_relay || sdp::count_candidates(text, "relay") > 0);
    g_free(text);
  }
  gst_webrtc_session_description_free(desc);
  return found;
}

}  // namespace

asio::awaitable<Result<std::string>> create_local_description(Peer& peer) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + gathering_limit;
  asio::steady_timer timer(executor, deadline);
  // Running out of time is not an error: the description holds what was gathered so far (a TURN
  // server that cannot be reached gives no relay candidate at all).
  co_await (peer.gathered.wait() || timer.async_wait(asio::use_awaitable));
  auto& c = *peer.pc->core();
  // The wake-up can be one left over from an earlier gathering: look again until the description
  // holds what was gathered, still within the limit.
  while (std::chrono::steady_clock::now() < deadline && !gathered_into_description(c)) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(c.webrtc, "local-description", &desc, nullptr);
  if (!desc || !desc->sdp) {
    if (desc) gst_webrtc_session_description_free(desc);
    co_return Error("no local description");
  }
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  protocol::RTCSessionDescription out;
  switch (desc->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      out.type = protocol::RTCSdpType::Offer;
      break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      out.type = protocol::RTCSdpType::Pranswer;
      break;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      out.type = protocol::RTCSdpType::Answer;
      break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      out.type = protocol::RTCSdpType::Rollback;
      break;
  }
  std::vector<sdp::Msid> msids;
  {
    std::lock_guard lock(c.mutex);
    msids = c.msids;
  }
  out.sdp = sdp::prepare_local(text ? text : "", msids, process_certificate().fingerprint);
  g_free(text);
  gst_webrtc_session_description_free(desc);
  co_return protocol::write_compact(out);
}

asio::awaitable<Status> apply_remote_description(Peer& peer, std::string text) {
  auto read = protocol::read_session_description(text);
  if (!read) co_return std::move(read).error();
  auto& c = *peer.pc->core();
  GstWebRTCSDPType type;
  switch (read->type) {
    case protocol::RTCSdpType::Offer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case protocol::RTCSdpType::Pranswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case protocol::RTCSdpType::Answer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case protocol::RTCSdpType::Rollback:
      type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
      break;
    default:
      co_return Error("a session description without a type cannot be applied");
  }
  GstSDPMessage* msg = nullptr;
  std::string filtered = sdp::keep_supported_codecs(read->sdp);
  if (gst_sdp_message_new_from_text(filtered.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    co_return Error("the session description is not valid SDP");
  }
  if (type == GST_WEBRTC_SDP_TYPE_OFFER) {
    // Receive-only transceivers with this system's codec preferences, made before the offer
    // is applied, keep the answer to H.264 102 and Opus 111 with their feedback lines.
    bool have_video = false, have_audio = false;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(c.webrtc, "get-transceivers", &transceivers);
    if (transceivers) {
      for (guint i = 0; i < transceivers->len; ++i) {
        auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        GstCaps* prefs = nullptr;
        g_object_get(t, "codec-preferences", &prefs, nullptr);
        if (prefs) {
          const GstStructure* s = gst_caps_get_size(prefs) ? gst_caps_get_structure(prefs, 0) : nullptr;
          const char* media = s ? gst_structure_get_string(s, "media") : nullptr;
          if (media && std::string_view(media) == "video") have_video = true;
          if (media && std::string_view(media) == "audio") have_audio = true;
          gst_caps_unref(prefs);
        }
      }
      g_array_unref(transceivers);
    }
    if (!have_video) (void)peer.pc->add_receive_transceiver(MediaKind::Video);
    if (!have_audio) (void)peer.pc->add_receive_transceiver(MediaKind::Audio);
  }
  if (auto st = c.ensure_playing(); !st) {
    gst_sdp_message_free(msg);
    co_return st;
  }
  // Checked and in place in one step, before the stack has it: until the certificate is checked,
  // the handshake checks it against the newest description; afterwards each new description
  // must name the certificate already checked, or it would move the password proof's binding to
  // another one.
  std::string previous_text, previous_sdp;
  {
    std::unique_lock gate(c.gate_mutex);
    if (c.trust == PeerCore::Trust::Trusted) {
      if (auto verdict = check_peer_certificate(text, read->sdp, c.verified_pem); !verdict)
        c.refuse(gate, "a later description: " + verdict.error().to_string());
    }
    if (c.trust == PeerCore::Trust::Refused) {
      gst_sdp_message_free(msg);
      co_return Error(c.refusal.value_or("")).context("the peer's DTLS certificate is refused");
    }
    previous_text = std::exchange(c.remote_text, text);
    previous_sdp = std::exchange(c.remote_sdp, read->sdp);
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
  auto set = co_await call_with_promise(
      [&](GstPromise* p) { g_signal_emit_by_name(c.webrtc, "set-remote-description", desc, p); });
  gst_webrtc_session_description_free(desc);
  if (!set) {
    std::lock_guard gate(c.gate_mutex);
    c.remote_text = std::move(previous_text);
    c.remote_sdp = std::move(previous_sdp);
    co_return std::move(set).error();
  }
  co_return Status{};
}

}  // namespace tovanel::session
