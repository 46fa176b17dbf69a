#pragma once
// Plain-text work on SDP: what the local description gets before it is sent and what a remote
// description loses before it is applied. No WebRTC stack involved, so it is tested on its own.

#include <string>
#include <string_view>
#include <vector>

namespace tovanel::session::sdp {

inline constexpr int h264_payload_type = 102;
inline constexpr int opus_payload_type = 111;
inline constexpr std::string_view h264_fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view opus_fmtp = "minptime=10;useinbandfec=1;stereo=1";

struct Msid {
  std::string media;  // "video" or "audio"
  std::string stream_id;
  std::string track_id;
};

// The local description as it is sent: an "a=msid:" line after the "a=mid:" line of the first
// media section of each listed kind (the stack cannot set track ids itself), the fmtp lines of
// payload types 102 and 111 written exactly as this system declares them, and, when
// `fingerprint` is given, every "a=fingerprint:" line carrying that value. The stack hashes the
// text of the certificate and its key together for that line, which names no certificate at
// all when the certificate is one of ours.
std::string prepare_local(std::string_view sdp, const std::vector<Msid>& msids,
                          std::string_view fingerprint = {});

// One "a=fingerprint:" line: the hash function's name and the colon-separated hex pairs.
struct Fingerprint {
  std::string algorithm;
  std::string value;
  bool operator==(const Fingerprint&) const = default;
};

// Every "a=fingerprint:" line of a description, at session level and in the media sections,
// in their order.
std::vector<Fingerprint> fingerprints(std::string_view sdp);

// The remote description as it is applied: in every audio and video section only H.264 with
// payload type 102 and Opus with payload type 111 are kept, with their attribute lines; a
// section left with no format keeps none of the other side's codecs and is refused (port 0).
std::string keep_supported_codecs(std::string_view sdp);

// Number of "a=candidate:" lines.
std::size_t count_candidates(std::string_view sdp);
// Number of "a=candidate:" lines of one candidate type ("host", "srflx", "relay" ...).
std::size_t count_candidates(std::string_view sdp, std::string_view type);

}  // namespace tovanel::session::sdp
