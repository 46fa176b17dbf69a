// The viewer's media: the video track's RTP packets become access units for the decode thread,
// which publishes RGBA pictures in the frame slot; the sound track's Opus packets go into the
// sound player.

// GCC 12 at -O2 with the sanitizers takes the empty optional that a closed queue hands to a
// waiting coroutine for uninitialized; the value is never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/log.hpp"
#include "core/spare.hpp"
#include "core/switches.hpp"
#include "core/thread.hpp"
#include "media/codec.hpp"
#include "media/h264_reassembler.hpp"
#include "media/sound_player.hpp"
#include "session/peer/rtp.hpp"
#include "session/viewer/tasks.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovanel::session {

namespace asio = boost::asio;

namespace {
const auto& log() {
  static auto logger = core::logger("tovanel::viewer");
  return logger;
}

// Takes one packet off the test hook's count, if any are left to lose.
bool lose_for_test() {
  std::uint32_t left = LOSE_VIDEO_PACKETS.load(std::memory_order_relaxed);
  while (left > 0 && !LOSE_VIDEO_PACKETS.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

// One decoder kept between viewing sessions. At its first picture of a size a decoder sets up
// its buffers, which takes far longer than decoding, and the next session's first picture need
// not wait for that. Every session's stream starts with a key frame, which the decoder takes as
// a fresh start.
core::Spare<media::H264Decoder>& spare_decoder() {
  static core::Spare<media::H264Decoder> spare;
  return spare;
}

constexpr auto any_decoder = [](const media::H264Decoder&) { return true; };

core::Result<media::H264Decoder> take_decoder() {
  if (auto ready = spare_decoder().take_if(any_decoder)) return std::move(*ready);
  return media::H264Decoder::create();
}

}  // namespace

void prepare_spare_decoder() {
  if (spare_decoder().holds(any_decoder)) return;
  if (auto decoder = media::H264Decoder::create()) spare_decoder().keep(std::move(*decoder));
}

asio::awaitable<void> viewer_media_task(ViewerContext context, RemoteTrackPtr track,
                                        core::Sender<KeyframeRequest> keyframes) {
  auto [units_tx, units_rx] = core::make_queue<std::vector<std::uint8_t>>();
  // The thread counts among the runtime's running tasks: it hands key-frame requests to the
  // control loop until its queue closes.
  core::spawn_named("tovanel-decode", [rx = std::make_shared<decltype(units_rx)>(std::move(units_rx)),
                                       shared = context.shared, repaint = context.repaint, keyframes,
                                       running = context.runtime->running().enter()]() mutable {
    decode_thread(std::move(*rx), std::move(shared), std::move(repaint), std::move(keyframes));
  });

  media::H264Reassembler reassembler;
  std::vector<media::ReassemblyItem> out;
  auto packets = track->take_packets();
  while (auto packet = co_await packets.receive()) {
    if (lose_for_test()) continue;
    reassembler.push_rtp(*packet, media::H264Reassembler::Clock::now(), out);
    for (auto& item : out) {
      if (item.keyframe_request) {
        keyframes.send(KeyframeRequest{});
      } else if (!units_tx.send(std::move(item.access_unit))) {
        co_return;
      }
    }
    out.clear();
  }
}

void decode_thread(core::Receiver<std::vector<std::uint8_t>> access_units,
                   std::shared_ptr<ViewerShared> shared, Repaint repaint,
                   core::Sender<KeyframeRequest> keyframes) {
  auto decoder = take_decoder();
  if (!decoder) {
    log()->warn("{}", decoder.error().to_string());
    return;
  }
  bool decoded_any = false;
  bool healthy = true;  // the last access unit decoded without an error
  while (auto unit = access_units.receive_blocking()) {
    auto picture = decoder->decode(*unit);
    healthy = picture.ok();
    if (!picture) {
      keyframes.send(KeyframeRequest{});
      continue;
    }
    if (!*picture) continue;
    const auto& view = **picture;
    if (!decoded_any) log()->debug("first picture decoded: {}x{}", view.width, view.height);
    decoded_any = true;
    deliver_frame(*shared, repaint, RemoteFrame{media::i420_to_rgba(view), view.width, view.height});
  }
  if (healthy) spare_decoder().keep(std::move(*decoder));
}

asio::awaitable<void> start_viewer_sound(ViewerContext context, RemoteTrackPtr track) {
  media::SharedFlag mute;
  {
    auto lock = context.shared->lock();
    mute = context.shared->mute;
  }
  auto player = media::SoundPlayer::create(mute, !core::NO_SOUND_PLAYBACK.load());
  if (!player) {
    log()->warn("no sound: {}", player.error().to_string());
    co_return;
  }
  auto last_line = std::chrono::steady_clock::now();
  auto packets = track->take_packets();
  while (auto packet = co_await packets.receive()) {
    auto rtp = parse_rtp(*packet);
    if (!rtp || rtp->payload.empty()) continue;
    // Nothing of the host is played before it has proved the password.
    {
      auto lock = context.shared->lock();
      if (!context.shared->state.is_connected()) continue;
    }
    player->decode(rtp->payload);
    const auto decoded = player->packets_decoded();
    {
      auto lock = context.shared->lock();
      context.shared->sound_frames = decoded;
      context.shared->sound_playing = player->playing();
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_line > std::chrono::seconds(2)) {
      last_line = now;
      log()->info("sound: {} frames received, level {:.2f}", decoded, player->peak());
    }
  }
}

}  // namespace tovanel::session
