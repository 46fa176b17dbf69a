#include "session/peer/certificate.hpp"
#include "session/peer/ice.hpp"
#include "session/peer/peer.hpp"
#include "session/peer/rtp.hpp"
#include "session/peer/sdp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tovanel;
using namespace tovanel::session;

namespace {

// The shape webrtcbin writes: a bundled video section with candidates, audio, data channel.
const std::string offer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 96 97\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=mid:video0\r\na=sendonly\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 "
    "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 1 2\r\na=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\na=bundle-only\r\na=mid:audio1\r\na=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\na=sctp-port:5000\r\n";

TEST(PeerSdp, LocalDescriptionGetsTrackIdsAndExactFormatLines) {
  auto out = sdp::prepare_local(offer, {{"video", "tovanel-screen", "tovanel-screen-video"},
                                        {"audio", "tovanel-screen", "tovanel-screen-audio"}});
  EXPECT_NE(out.find("a=mid:video0\r\na=msid:tovanel-screen tovanel-screen-video\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=mid:audio1\r\na=msid:tovanel-screen tovanel-screen-audio\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"), std::string::npos);
  EXPECT_EQ(out.find("a=msid:", out.find("m=application")), std::string::npos);
  // Applied twice, nothing more is added.
  EXPECT_EQ(sdp::prepare_local(out, {{"video", "tovanel-screen", "tovanel-screen-video"}}), out);
  // Without tracks (the viewer's answer) only the format lines change.
  auto answer = sdp::prepare_local(offer, {});
  EXPECT_EQ(answer.find("a=msid:"), std::string::npos);
}

TEST(PeerSdp, RemoteDescriptionKeepsOnlyH264And111Opus) {
  auto out = sdp::keep_supported_codecs(offer);
  EXPECT_NE(out.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << out;
  for (std::string gone : {"VP8", "rtx", "apt=96", "a=rtcp-fb:96", "PCMU", "ssrc-group"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  for (std::string kept : {"a=rtcp-fb:102 nack pli", "a=candidate:1", "a=sctp-port:5000", "a=mid:audio1"})
    EXPECT_NE(out.find(kept), std::string::npos) << kept;
  EXPECT_EQ(sdp::count_candidates(out), 1u);

  // H.264 under another payload type is not this system's codec.
  std::string other_pt = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\na=rtpmap:100 H264/90000\r\n";
  EXPECT_EQ(sdp::keep_supported_codecs(other_pt), other_pt);
}

TEST(PeerSdp, LocalDescriptionCarriesTheCertificatesOwnFingerprint) {
  std::string with_fp =
      "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=fingerprint:sha-256 AA:BB\r\n";
  auto out = sdp::prepare_local(with_fp, {}, "sha-256 01:02");
  EXPECT_EQ(out,
            "v=0\r\na=fingerprint:sha-256 01:02\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=fingerprint:sha-256 01:02\r\n");
  EXPECT_EQ(sdp::fingerprints(out),
            (std::vector<sdp::Fingerprint>{{"sha-256", "01:02"}, {"sha-256", "01:02"}}));
  EXPECT_TRUE(sdp::fingerprints("v=0\r\n").empty());
}

TEST(PeerCertificate, OneCertificatePerProcessWithItsOwnFingerprint) {
  const auto& cert = process_certificate();
  EXPECT_EQ(&cert, &process_certificate());
  ASSERT_EQ(cert.fingerprint.size(), 8u + 32 * 3 - 1);
  EXPECT_EQ(cert.fingerprint.rfind("sha-256 ", 0), 0u);
  auto fp = certificate_fingerprint(cert.pem);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, cert.fingerprint);
  EXPECT_NE(cert.pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(certificate_fingerprint("no certificate here"));
}

TEST(PeerCertificate, PeerCertificateMustBeTheOneEveryFingerprintLineNames) {
  const auto& cert = process_certificate();
  const std::string digest = cert.fingerprint.substr(8);
  std::string lower = digest;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string other = digest;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto line = [](const std::string& algorithm, const std::string& value) {
    return "a=fingerprint:" + algorithm + " " + value + "\r\n";
  };
  struct Case {
    std::string sdp;
    bool accepted;
  };
  const Case cases[] = {
      {"v=0\r\n" + line("sha-256", digest) + "m=video 9 x 102\r\n" + line("sha-256", digest), true},
      {"v=0\r\n" + line("SHA-256", lower), true},
      {"v=0\r\n" + line("sha-256", other), false},
      {"v=0\r\n" + line("sha-256", digest) + line("sha-256", other), false},
      {"v=0\r\n" + line("sha-1", digest), false},
      {"v=0\r\nm=video 9 x 102\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(check_peer_certificate(c.sdp, cert.pem)), c.accepted) << c.sdp;
  auto refused = check_peer_certificate("v=0\r\n" + line("sha-256", other), cert.pem);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(other), std::string::npos);
  EXPECT_FALSE(check_peer_certificate("v=0\r\n" + line("sha-256", digest), "garbage"));
}

TEST(PeerIce, ServersBecomeStackUrls) {
  std::vector<protocol::IceServer> servers{
      {{"stun:127.0.0.1:3478", "stun:127.0.0.2"}, "", ""},
      {{"turn:127.0.0.1:3478?transport=udp", "turns:turn.example:443", "http://x"}, "us:er", "p@ss word"},
      {{"turn:[::1]"}, "u", "p"},
  };
  auto s = ice::stack_servers(servers);
  EXPECT_EQ(s.stun, "stun://127.0.0.1:3478");
  EXPECT_EQ(s.turn, (std::vector<std::string>{"turn://us%3Aer:p%40ss%20word@127.0.0.1:3478?transport=udp",
                                              "turns://us%3Aer:p%40ss%20word@turn.example:443",
                                              "turn://u:p@[::1]:3478"}));
  EXPECT_FALSE(ice::stack_servers({}).stun);
}

TEST(PeerIce, RelaySwitchAndBindAddresses) {
  ::unsetenv("TOVANEL_FORCE_RELAY");
  EXPECT_FALSE(ice::force_relay_from_env());
  EXPECT_FALSE(PeerOptions::defaults().force_relay);
  ::setenv("TOVANEL_FORCE_RELAY", "", 1);
  EXPECT_TRUE(ice::force_relay_from_env());
  EXPECT_TRUE(PeerOptions::defaults().force_relay);
  ::unsetenv("TOVANEL_FORCE_RELAY");
  auto addrs = ice::default_bind_addresses();
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(addrs.back(), "127.0.0.1");
  EXPECT_LE(addrs.size(), 2u);
}

TEST(PeerRtp, HeaderFieldsAndPayload) {
  // Version 2, padding, one CSRC, an extension of one word, marker, PT 111.
  std::vector<std::uint8_t> p{0xb1, 0xef, 0x12, 0x34, 0, 0, 0x10, 0, 0xde, 0xad, 0xbe, 0xef, 1, 2,
                              3,    4,    0xbe, 0xde, 0, 1, 9,    9, 9,    9,    0xaa, 0xbb, 0, 2};
  auto v = parse_rtp(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload_type, 111);
  EXPECT_TRUE(v->marker);
  EXPECT_EQ(v->sequence, 0x1234);
  EXPECT_EQ(v->timestamp, 0x1000u);
  EXPECT_EQ(v->ssrc, 0xdeadbeefu);
  EXPECT_EQ(std::vector<std::uint8_t>(v->payload.begin(), v->payload.end()),
            (std::vector<std::uint8_t>{0xaa, 0xbb}));
  EXPECT_FALSE(parse_rtp(std::span(p).first(11)));
  p[0] = 0x40;  // version 1
  EXPECT_FALSE(parse_rtp(p));
}

TEST(PeerCodecs, TheTwoCodecRecords) {
  auto opus = opus_codec_parameters();
  EXPECT_EQ(opus.mime_type, "audio/opus");
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.fmtp_line, "minptime=10;useinbandfec=1;stereo=1");
  EXPECT_TRUE(opus.rtcp_feedback.empty());
  EXPECT_EQ(opus.payload_type, 111);
  auto h264 = h264_codec_parameters();
  EXPECT_EQ(h264.fmtp_line, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264.payload_type, 102);
}

TEST(PeerControl, ParseControlTakesOnlyControlMessages) {
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto msg = parse_control(bytes("{\"type\":\"request_keyframe\"}  \n"));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<protocol::ControlMsg::RequestKeyframe>(*msg));
  EXPECT_FALSE(parse_control(bytes("{\"type\":\"no_such_thing\"}")));
  EXPECT_FALSE(parse_control(bytes("not json")));
  EXPECT_FALSE(parse_control(bytes("{\"type\":\"request_keyframe\"} x")));
}

}  // namespace
