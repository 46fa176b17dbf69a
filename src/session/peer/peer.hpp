#pragma once
// The WebRTC peer connection of both roles.
//
// A connection carries only H.264 (payload type 102) and Opus (payload type 111), two data
// channels ("control" and "files") and, on the host, one "Screen" and one "Sound" track in one
// stream. Descriptions are never trickled: after ICE gathering (at most 4 s) each side sends one
// complete description as the JSON text {"type","sdp"}.
//
// Everything the stack reports arrives on queues: the connection's `PeerEvent` queue, each data
// channel's `ChannelEvent` queue, each remote track's RTP packet queue and each local track's
// key-frame request signal. No type of the WebRTC stack appears here.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "core/wake.hpp"
#include "protocol/control.hpp"
#include "protocol/signalling.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::session {

namespace asio = boost::asio;

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(ConnectionState state);

enum class MediaKind { Video, Audio };

// What one data channel reports. Consumers act on open, message and close only.
struct ChannelEvent {
  enum class Kind { Open, Message, Close, Error };
  ChannelEvent(Kind k = Kind::Message, std::vector<std::uint8_t> bytes = {}, bool as_text = false)
      : kind(k), data(std::move(bytes)), text(as_text) {}

  Kind kind = Kind::Message;
  std::vector<std::uint8_t> data;  // the message's bytes, or the error text for Error
  bool text = false;               // the message came as a text message
  // Keeps a received message counted against its channel's receive limit until the reader has
  // let go of the event (and of every copy of it).
  std::shared_ptr<void> receipt;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;

  // Sends one whole message; fails when the channel is not open.
  virtual core::Status send_text(std::string_view text) = 0;
  virtual core::Status send_binary(std::span<const std::uint8_t> bytes) = 0;

  // Bytes handed to the stack and not yet sent.
  virtual std::uint64_t buffered_amount() const = 0;

  // Back-pressure for bulk senders: completes at once while at most `high_mark` bytes are
  // buffered, otherwise when the stack reports the buffer drained to its low mark. Gives false
  // when the channel or the connection has ended.
  virtual asio::awaitable<bool> wait_writable(std::uint64_t high_mark = default_high_mark) = 0;
  // The same for threads; false also when `timeout` ran out.
  virtual bool wait_writable_for(std::chrono::milliseconds timeout,
                                 std::uint64_t high_mark = default_high_mark) = 0;

  // Closes the channel: nothing more is sent on it from now on, and both sides get its close.
  virtual void close() = 0;

  static constexpr std::uint64_t default_high_mark = 1024 * 1024;
  static constexpr std::uint64_t low_mark = 256 * 1024;

  // The channel's event queue; the first call takes it, later calls give a closed queue.
  // Events that arrive before it is taken are kept. A channel dropped without its queue taken
  // is one nobody reads: what it kept is let go of and what still arrives is dropped.
  virtual core::Receiver<ChannelEvent> take_events() = 0;

  // Received messages the channel keeps for its reader, counted in bytes until the reader lets
  // go of them, are at most this many: the other side cannot grow this side's memory faster
  // than the reader takes what it sends. A message past the limit is dropped and fails the
  // connection (`PeerConnection::overrun`).
  virtual void set_receive_limit(std::uint64_t bytes) { (void)bytes; }

  // Nothing before authentication needs more than a small part of this; a session lets a
  // channel keep more once the other side has proved the password (the files channel).
  static constexpr std::uint64_t default_receive_limit = 8 * 1024 * 1024;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// What a local track is: its kind and the ids written into the description's msid line.
struct LocalTrackSettings {
  MediaKind kind = MediaKind::Video;
  std::string stream_id;
  std::string track_id;
};

// A local media track fed with encoded samples: Annex-B access units (video) or single Opus
// packets (audio). The stack packetises them into RTP.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual MediaKind kind() const = 0;
  virtual std::uint32_t ssrc() const = 0;
  virtual std::uint8_t payload_type() const = 0;
  // Fails once the connection has closed or the track has stopped.
  virtual core::Status write_sample(std::span<const std::uint8_t> bytes,
                                    std::chrono::nanoseconds duration) = 0;
  // Stops sending for good: from now on nothing of this track leaves, not even samples written
  // before that are still on their way through the stack.
  virtual void stop() = 0;
  // Woken whenever the other side asks for a key frame (RTCP PLI or FIR).
  virtual core::WakeSignal keyframe_requests() const = 0;
};
using LocalTrackPtr = std::shared_ptr<LocalTrack>;

// A media track of the other side.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual MediaKind kind() const = 0;
  virtual std::uint8_t payload_type() const = 0;
  // The received RTP packets (decrypted), one whole packet per item, in arrival order; closed
  // when the track or the connection ends. The first call takes the queue; later calls give a
  // closed queue.
  virtual core::Receiver<std::vector<std::uint8_t>> take_packets() = 0;
  // Asks the sender for a key frame with RTCP PLI.
  virtual void request_keyframe() = 0;
};
using RemoteTrackPtr = std::shared_ptr<RemoteTrack>;

using PeerEvent = std::variant<ConnectionState, DataChannelPtr, RemoteTrackPtr>;

// A text message that this side sends on one of its data channels whenever it has sent nothing
// at all for a moment: the other side's silence watch keeps hearing from it also while no media
// flows (and so no RTCP reports either). A connection carries the stack's own keepalives far too
// seldom for that.
struct Keepalive {
  std::string channel;  // the label of the data channel, used once it is open
  std::string text;     // a message the other side reads and ignores
};

struct PeerOptions {
  // Only TURN relay candidates. Default: whether TOVANEL_FORCE_RELAY is present.
  bool force_relay = false;
  // Local IP addresses to gather on. Default: the address of the default route (when there is
  // one) and 127.0.0.1.
  std::vector<std::string> bind_addresses;
  // Jitter-buffer latency of received media. None: a packet is handed on as it arrives, and a
  // lost one is repaired by a key frame, not waited for.
  std::chrono::milliseconds latency{0};
  // Default: `screen_info` with a size of 0 on "control", the one control message that both
  // roles read and ignore in every state. None: a connection over which neither side sends
  // anything is taken for lost after the silence limit.
  std::optional<Keepalive> keepalive;

  static PeerOptions defaults();
};

struct PeerCore;

// The stack's peer connection. Closing (or dropping the last reference) stops it.
class PeerConnection {
 public:
  explicit PeerConnection(std::shared_ptr<PeerCore> core);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Host: one sending track; its msid line is added to every local description.
  core::Result<LocalTrackPtr> add_track(const LocalTrackSettings& wanted);
  // Viewer: a receive-only transceiver carrying the one codec of `kind`.
  core::Status add_receive_transceiver(MediaKind kind);
  core::Result<DataChannelPtr> create_data_channel(const std::string& label);

  // Create the offer (host) or the answer (viewer) and set it as the local description.
  asio::awaitable<core::Status> create_offer();
  asio::awaitable<core::Status> create_answer();

  // Closes the data channels, so that the other side learns at once that this side has gone
  // (waiting a moment for it to close them too), then waits until the stack has stopped;
  // afterwards every queue of this connection is closed.
  asio::awaitable<void> close();
  void close_blocking();

  // Why the other side's DTLS certificate was refused, once it was: it was not the one its
  // description named, or a later description or handshake named another. The connection has
  // then failed and nothing of the other side was handed on.
  std::optional<std::string> certificate_refusal() const;
  // Which data channel the other side filled past its receive limit, once it did. The
  // connection has then failed.
  std::optional<std::string> overrun() const;
  // Whether the other side, once connected, went quiet for some seconds: nothing at all arrived
  // from it, neither media nor reports nor data nor its keepalive. The connection has then
  // failed: the other computer or the network between them is gone.
  bool went_silent() const;

  const std::shared_ptr<PeerCore>& core() const { return core_; }

 private:
  std::shared_ptr<PeerCore> core_;
};

// What `create_peer_connection` gives: the connection, its event queue, and the signal given
// when ICE gathering has completed.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  core::Receiver<PeerEvent> events;
  core::WakeSignal gathered;
};

// The codec record of a track.
struct CodecParameters {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp_line;
  std::vector<std::string> rtcp_feedback;
  std::uint8_t payload_type = 0;
};
CodecParameters h264_codec_parameters();
CodecParameters opus_codec_parameters();

// Loads what every peer connection needs (GStreamer with its WebRTC plugins, this process's
// certificate, the DTLS elements' own start-up work), so that the first connection of the
// process does not wait for it. Blocking; the work is done once, whoever calls first.
void preload_peer_stack();

core::Result<Peer> create_peer_connection(const std::vector<protocol::IceServer>& ice_servers);
core::Result<Peer> create_peer_connection(const std::vector<protocol::IceServer>& ice_servers,
                                          const PeerOptions& options);

// Waits for ICE gathering (at most 4 s) and gives the local description as compact JSON text.
asio::awaitable<core::Result<std::string>> create_local_description(Peer& peer);

// Applies the other side's description, given as the JSON text of a `SignalPayload`'s "sdp".
// The text is taken by value: the coroutine may start after the caller's temporaries are gone.
asio::awaitable<core::Status> apply_remote_description(Peer& peer, std::string text);

// The channel's events, ending with its close.
core::Receiver<ChannelEvent> channel_messages(const DataChannelPtr& channel);

// One control message as one JSON text message. The message is written and handed to the
// stack when this is called; awaiting gives the outcome.
asio::awaitable<core::Status> send_control(DataChannel& channel, const protocol::ControlMsg& msg);
std::optional<protocol::ControlMsg> parse_control(std::span<const std::uint8_t> bytes);

}  // namespace tovanel::session
