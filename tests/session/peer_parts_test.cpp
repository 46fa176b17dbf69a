#include "session/peer/certificate.hpp"
#include "session/peer/ice.hpp"
#include "session/peer/peer.hpp"
#include "session/peer/rtp.hpp"
#include "session/peer/sdp.hpp"

#include "protocol/signalling.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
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

TEST(PeerSdp, CandidatesAreCountedByType) {
  const std::string sdp =
      "v=0\r\na=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
      "a=candidate:2 1 UDP 2015363327 10.0.0.5 40002 typ host generation 0\r\n"
      "a=candidate:3 1 UDP 33562623 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 40000\r\n"
      "a=candidate:4 1 UDP 1 127.0.0.1 50001 typ relayed\r\na=x typ relay\r\n";
  EXPECT_EQ(sdp::count_candidates(sdp), 4u);
  EXPECT_EQ(sdp::count_candidates(sdp, "host"), 2u);
  EXPECT_EQ(sdp::count_candidates(sdp, "relay"), 1u);
  EXPECT_EQ(sdp::count_candidates(sdp, "srflx"), 0u);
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

// The certificate's digest under `md` as colon-separated uppercase hex pairs.
std::string digest_of(const std::string& pem, const EVP_MD* md) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, md, bytes, &len);
  X509_free(cert);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += (i ? ":" : "") + fmt::format("{:02X}", bytes[i]);
  return out;
}

// The description travels as a JSON text, and the password proof's binding reads that text as it
// is while the stack applies what it decodes to: the check must hold for both readings, whatever
// escapes and extra members the text carries.
TEST(PeerCertificate, EveryFingerprintInTheTextAndTheSdpMustBeThePresentedCertificates) {
  const auto& cert = process_certificate();
  const std::string d256 = cert.fingerprint.substr(8);
  const std::string d512 = digest_of(cert.pem, EVP_sha512());
  const std::string d1 = digest_of(cert.pem, EVP_sha1());
  std::string lower = d256;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string other = d256;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // `body` is the "sdp" member as it stands inside the JSON text, escapes written out.
  auto text = [](const std::string& body, const std::string& extra = "") {
    return R"({"type":"answer","sdp":"v=0\r\n)" + body + "\"" + extra + "}";
  };
  auto line = [](const std::string& algorithm, const std::string& value) {
    return "a=fingerprint:" + algorithm + " " + value + R"(\r\n)";
  };
  struct Case {
    std::string what;
    std::string text;
    bool trusted;
  };
  const Case cases[] = {
      {"one line", text(line("sha-256", d256)), true},
      {"session level and media section",
       text(line("sha-256", d256) + R"(m=video 9 x 102\r\n)" + line("sha-256", d256)), true},
      {"upper- and lowercase", text(line("SHA-256", lower)), true},
      {"two hash functions", text(line("sha-256", d256) + line("sha-512", d512)), true},
      {"marker in the middle of a line, true value",
       text(R"(a=x-note:)" + line("sha-256", d256) + line("sha-256", d256)), true},
      {"another certificate", text(line("sha-256", other)), false},
      {"a false value at session level",
       text(line("sha-256", other) + R"(m=video 9 x 102\r\n)" + line("sha-256", d256)), false},
      {"escaped marker hides the true line, extra member names a false one",
       text(R"(a\u003dfingerprint:sha-256 )" + d256 + R"(\r\n)",
            R"(,"x":"a=fingerprint:sha-256 )" + other + "\""),
       false},
      {"escaped marker hides a false line, extra member names the true one",
       text(R"(a\u003dfingerprint:sha-256 )" + other + R"(\r\n)",
            R"(,"x":"a=fingerprint:sha-256 )" + d256 + "\""),
       false},
      {"escaped letter hides the only line from the text",
       text(R"(\u0061=fingerprint:sha-256 )" + d256 + R"(\r\n)"), false},
      {"escaped letter in the hex",
       text(line("sha-256", fmt::format(R"(\u{:04x})", d256[0]) + d256.substr(1))), false},
      {"marker in the middle of a line, false value",
       text(R"(a=x-note:)" + line("sha-256", other) + line("sha-256", d256)), false},
      {"sha-512 only", text(line("sha-512", d512)), false},
      {"sha-1 only", text(line("sha-1", d1)), false},
      {"sha-1 beside sha-256", text(line("sha-256", d256) + line("sha-1", d1)), false},
      {"an unknown hash function", text(line("sha-256", d256) + line("sha3-256", d256)), false},
      {"an empty value", text(line("sha-256", d256) + R"(a=fingerprint:\r\n)"), false},
      {"no fingerprint", text(R"(m=video 9 x 102\r\n)"), false},
  };
  for (const auto& c : cases) {
    auto decoded = protocol::read_session_description(c.text);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().to_string();
    auto verdict = check_peer_certificate(c.text, decoded->sdp, cert.pem);
    EXPECT_EQ(bool(verdict), c.trusted) << c.what << (verdict ? "" : ": " + verdict.error().to_string());
  }
  // The refusal names the value that is not the certificate's.
  auto refused = check_peer_certificate(text(line("sha-256", other)), "", cert.pem);
  ASSERT_FALSE(refused);
  std::string why = refused.error().message();
  for (auto& c : why) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(why.find(other), std::string::npos) << refused.error().to_string();
  const auto plain = text(line("sha-256", d256));
  EXPECT_FALSE(check_peer_certificate(plain, protocol::read_session_description(plain)->sdp, "garbage"));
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
