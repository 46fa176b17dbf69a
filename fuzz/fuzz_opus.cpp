// Any packets of the sound track into the viewer's sound path: the RTP header read, the Opus
// payload decoded into the sound queue (playback off), which never holds more than 300 ms.
//
// Input: length-prefixed RTP packets.

#include "fuzz_support.hpp"
#include "media/sound_player.hpp"
#include "session/peer/rtp.hpp"

#include <memory>
#include <mutex>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovanel::fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel;
  auto player = media::SoundPlayer::create(std::make_shared<std::atomic<bool>>(false), false);
  fuzz::require(player.ok());
  fuzz::Records in({data, size});
  while (auto packet = in.record()) {
    auto rtp = session::parse_rtp(*packet);
    if (!rtp) continue;
    fuzz::require(rtp->payload.size() <= packet->size());
    if (rtp->payload.empty()) continue;
    player->decode(rtp->payload);
    std::lock_guard lock(player->queue()->mutex);
    fuzz::require(player->queue()->samples.size() <= media::sound_queue_limit);
  }
  return 0;
}
