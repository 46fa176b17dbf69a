// The peer connection between two processes: this test plays the host; tovanel-test-peer plays
// the viewer; they meet through tovanel-test-server, and for the relayed case through coturn.

#include "session/peer/peer.hpp"
#include "core/runtime.hpp"
#include "session/peer/sdp.hpp"
#include "session/signal.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

using namespace tovanel;
using namespace tovanel::session;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using protocol::ClientMsg;
using protocol::ControlMsg;
using protocol::ServerMsg;

namespace {

// coturn on 127.0.0.1 only, on free ports, with one long-term user.
struct Turn {
  TempDir dir;
  ChildProcess process;
  int port = 0;
  Turn() {
    port = free_udp_port();
    int relay_min = 0;
    // A block of relay ports that is free now; the other tests pick their ports the same way.
    relay_min = free_udp_port();
    std::vector<std::string> argv{"turnserver",
                                  "-n",
                                  "--listening-ip=127.0.0.1",
                                  "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port),
                                  "--min-port=" + std::to_string(relay_min),
                                  "--max-port=" + std::to_string(relay_min + 20),
                                  "--lt-cred-mech",
                                  "--user=tovanel:relay-secret",
                                  "--realm=tovanel.test",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--no-cli",
                                  "--allow-loopback-peers",
                                  "--fingerprint",
                                  "--simple-log",
                                  "--log-file=stdout",
                                  "--pidfile=" + dir.path() + "/turn.pid",
                                  "--userdb=" + dir.path() + "/turn.db"};
    ChildProcess::Options o;
    process = ChildProcess::start(argv, o);
    if (!process.wait_for_line("Total General servers", 30s))
      throw std::runtime_error("coturn did not start");
  }
  std::string ice_servers() const {
    return R"([{"urls":["turn:127.0.0.1:)" + std::to_string(port) +
           R"(?transport=udp"],"username":"tovanel","credential":"relay-secret"}])";
  }
  std::vector<protocol::IceServer> servers() const {
    return {{{"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"}, "tovanel", "relay-secret"}};
  }
};

std::vector<std::string> lines_with(std::string_view sdp, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find("\r\n", pos);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    if (line.substr(0, prefix.size()) == prefix) out.emplace_back(line);
    pos = end + 2;
  }
  return out;
}

class PeerLink : public ::testing::Test {
 protected:
  core::Runtime rt{3};

  template <class F>
  auto run(F f) {
    return run_to_end(rt, std::move(f));
  }

  static PeerOptions loopback(bool relay = false) {
    auto o = PeerOptions::defaults();
    o.force_relay = relay;
    o.bind_addresses = {"127.0.0.1"};
    return o;
  }

  // Waits for a connection state, skipping every other event.
  static bool wait_state(Peer& peer, ConnectionState want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = receive_within(peer.events, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now()));
      if (!ev) return false;
      if (auto* s = std::get_if<ConnectionState>(&*ev); s && *s == want) return true;
    }
    return false;
  }

  static std::optional<ChannelEvent> next_message(core::Receiver<ChannelEvent>& rx) {
    for (;;) {
      auto ev = receive_within(rx, 30s);
      if (!ev || ev->kind == ChannelEvent::Kind::Message || ev->kind == ChannelEvent::Kind::Close) return ev;
    }
  }

  // The next control message other than the other side's keepalive.
  static std::optional<ControlMsg> next_control(core::Receiver<ChannelEvent>& rx) {
    for (;;) {
      auto ev = next_message(rx);
      if (!ev || ev->kind != ChannelEvent::Kind::Message) return std::nullopt;
      auto msg = parse_control(ev->data);
      if (!msg || !std::holds_alternative<ControlMsg::ScreenInfo>(*msg)) return msg;
    }
  }

  struct HostSide {
    Peer peer;
    LocalTrackPtr video, audio;
    DataChannelPtr control, files;
    core::Receiver<ChannelEvent> control_events, files_events;
    std::string offer, answer;
    ChildProcess viewer;
  };

  using Rewrite = std::function<std::string(const std::string&)>;

  // Registers as host, starts the viewer process, and runs offer and answer. The rewrites play a
  // relay between the two that changes the offer on its way out or the answer on its way in.
  void connect_pair(HostSide& h, TestServer& server, bool relay, session::SignalLink& link,
                    const Rewrite& rewrite_offer = {}, const Rewrite& rewrite_answer = {}) {
    auto linked = run([&] { return connect_signalling(server.url()); });
    ASSERT_TRUE(linked) << linked.error().to_string();
    link = std::move(*linked);
    link.outgoing.send(ClientMsg::Register{});
    auto reg = receive_within(link.incoming, 15s);
    ASSERT_TRUE(reg && std::holds_alternative<ServerMsg::Registered>(*reg));

    ChildProcess::Options o;
    if (relay) o.env["TOVANEL_FORCE_RELAY"] = "";
    h.viewer = ChildProcess::start({built_program("tests/session/tovanel-test-peer"), "--server",
                                    server.url(), "--id", std::get<ServerMsg::Registered>(*reg).id},
                                   o);
    auto incoming = receive_within(link.incoming, 30s);
    ASSERT_TRUE(incoming && std::holds_alternative<ServerMsg::Incoming>(*incoming));
    auto in = std::get<ServerMsg::Incoming>(*incoming);

    auto peer = create_peer_connection(in.ice_servers, loopback(relay));
    ASSERT_TRUE(peer) << peer.error().to_string();
    h.peer = std::move(*peer);
    auto video = h.peer.pc->add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"});
    auto audio = h.peer.pc->add_track({MediaKind::Audio, "tovanel-screen", "tovanel-screen-audio"});
    ASSERT_TRUE(video && audio);
    h.video = *video;
    h.audio = *audio;
    auto control = h.peer.pc->create_data_channel("control");
    auto files = h.peer.pc->create_data_channel("files");
    ASSERT_TRUE(control && files);
    h.control = *control;
    h.files = *files;
    h.control_events = channel_messages(h.control);
    h.files_events = channel_messages(h.files);

    const auto started = std::chrono::steady_clock::now();
    auto offered = run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
      if (auto st = co_await h.peer.pc->create_offer(); !st) co_return st.error();
      co_return co_await create_local_description(h.peer);
    });
    ASSERT_TRUE(offered) << offered.error().to_string();
    // For the record (no limit is checked): creating the offer and gathering, which waited for
    // UPnP once.
    std::printf("offer created and gathered in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    h.offer = *offered;
    link.outgoing.send(ClientMsg::Signal{
        in.session, protocol::SignalPayload::Offer{rewrite_offer ? rewrite_offer(h.offer) : h.offer}});

    std::optional<ServerMsg> reply;
    while ((reply = receive_within(link.incoming, 30s)) &&
           !std::holds_alternative<ServerMsg::Signal>(*reply)) {
    }
    ASSERT_TRUE(reply) << "no answer";
    h.answer = std::get<ServerMsg::Signal>(*reply).payload.sdp();
    if (rewrite_answer) h.answer = rewrite_answer(h.answer);
    auto applied = run([&] { return apply_remote_description(h.peer, h.answer); });
    ASSERT_TRUE(applied) << applied.error().to_string();
  }

  static std::string sdp_of(const std::string& json_text) {
    auto d = protocol::read_session_description(json_text);
    return d ? d->sdp : "";
  }

  void exchange_control(HostSide& h) {
    auto opened = receive_within(h.control_events, 30s);
    ASSERT_TRUE(opened && opened->kind == ChannelEvent::Kind::Open);
    auto sent = run([&] { return send_control(*h.control, ControlMsg::Chat{"hello"}); });
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto msg = next_control(h.control_events);
    ASSERT_TRUE(msg && std::holds_alternative<ControlMsg::Chat>(*msg));
    EXPECT_EQ(std::get<ControlMsg::Chat>(*msg).text, "hello back");
    EXPECT_TRUE(h.viewer.wait_for_line(R"(control {"type":"chat","text":"hello"})", 10s));
  }

  // A burst on "files" with back-pressure; the viewer echoes every message.
  void burst_files(HostSide& h, int messages, std::size_t size) {
    std::uint64_t sent_hash = 1469598103934665603ull;
    auto fnv = [](std::uint64_t hash, std::span<const std::uint8_t> b) {
      for (auto x : b) hash = (hash ^ x) * 1099511628211ull;
      return hash;
    };
    std::uint64_t max_buffered = 0;
    std::thread sender([&] {
      std::vector<std::uint8_t> chunk(size);
      for (int i = 0; i < messages; ++i) {
        for (std::size_t k = 0; k < size; ++k) chunk[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
        if (!h.files->wait_writable_for(60s)) return;
        max_buffered = std::max(max_buffered, h.files->buffered_amount());
        if (!h.files->send_binary(chunk)) return;
        sent_hash = fnv(sent_hash, chunk);
      }
      (void)h.files->send_text("done");
    });
    std::uint64_t got = 0, got_hash = 1469598103934665603ull;
    int count = 0;
    for (;;) {
      auto ev = next_message(h.files_events);
      if (!ev || ev->kind != ChannelEvent::Kind::Message) break;
      if (ev->text) break;
      ++count;
      got += ev->data.size();
      got_hash = fnv(got_hash, ev->data);
    }
    sender.join();
    EXPECT_EQ(count, messages);
    EXPECT_EQ(got, std::uint64_t(messages) * size);
    EXPECT_EQ(got_hash, sent_hash);
    EXPECT_LE(max_buffered, DataChannel::default_high_mark + size);
    EXPECT_TRUE(h.viewer.wait_for_line("files " + std::to_string(messages) + " " +
                                           std::to_string(std::uint64_t(messages) * size) + " " +
                                           std::to_string(sent_hash),
                                       30s));
  }
};

TEST_F(PeerLink, OfferAnswerChannelsAndMediaBetweenTwoProcesses) {
  TestServer server;
  HostSide h;
  session::SignalLink link;
  connect_pair(h, server, false, link);
  if (HasFatalFailure()) return;

  // The descriptions: JSON {"type","sdp"}, gathered, only H.264 102 and Opus 111, track ids.
  EXPECT_EQ(h.offer.rfind(R"({"type":"offer","sdp":"v=0)", 0), 0u) << h.offer;
  auto offer_sdp = sdp_of(h.offer);
  auto answer_sdp = sdp_of(h.answer);
  EXPECT_GE(sdp::count_candidates(offer_sdp), 1u);
  EXPECT_GE(sdp::count_candidates(answer_sdp), 1u);
  for (const auto& s : {offer_sdp, answer_sdp}) {
    EXPECT_EQ(lines_with(s, "m=video"), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 102"}) << s;
    auto audio = lines_with(s, "m=audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].substr(audio[0].rfind(' ')), " 111");
    EXPECT_EQ(lines_with(s, "a=fmtp:102"),
              std::vector<std::string>{
                  "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
    EXPECT_EQ(lines_with(s, "a=fmtp:111"),
              std::vector<std::string>{"a=fmtp:111 minptime=10;useinbandfec=1;stereo=1"});
    EXPECT_TRUE(lines_with(s, "a=rtpmap:96").empty()) << "no retransmission payload types";
    for (const auto& c : lines_with(s, "a=candidate:"))
      EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }
  EXPECT_EQ(lines_with(offer_sdp, "a=msid:"),
            (std::vector<std::string>{"a=msid:tovanel-screen tovanel-screen-video",
                                      "a=msid:tovanel-screen tovanel-screen-audio"}));

  ASSERT_TRUE(wait_state(h.peer, ConnectionState::Connected, 30s));
  EXPECT_TRUE(h.viewer.wait_for_line("state connected", 30s));
  exchange_control(h);
  burst_files(h, 600, 16 * 1024);

  // H.264 access units and Opus packets in; RTP with 102 and 111 out on the viewer, and the
  // viewer's key-frame request back here.
  std::atomic<bool> stop{false};
  std::thread media([&] {
    std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8,
                                  0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65};
    idr.resize(idr.size() + 5000, 0x5a);
    std::vector<std::uint8_t> delta{0, 0, 0, 1, 0x41};
    delta.resize(delta.size() + 700, 0x33);
    for (int i = 0; !stop && i < 600; ++i) {
      (void)h.video->write_sample(i % 30 == 0 ? idr : delta, 33ms);
      std::vector<std::uint8_t> opus{0xfc, static_cast<std::uint8_t>(i), 0xff, 0xfe};
      (void)h.audio->write_sample(opus, 20ms);
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(h.viewer.wait_for_line("video-au 102 ", 30s));
  // The audio lines may have come before the first access unit's.
  auto seen_audio = [&] {
    for (const auto& l : h.viewer.seen())
      if (l.rfind("audio 111 fc", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(seen_audio() || h.viewer.wait_for_line("audio 111 fc", 30s));
  EXPECT_TRUE(h.video->keyframe_requests().wait_for(20s)) << "no key-frame request from the viewer";
  stop = true;
  media.join();
  // The first IDR came out as SPS+PPS+slice: at least 5 packets at an MTU of 1200.
  bool big_au = false;
  for (const auto& l : h.viewer.seen()) {
    int packets = 0, bytes = 0;
    if (std::sscanf(l.c_str(), "video-au 102 %d %d", &packets, &bytes) == 2 && packets >= 5) big_au = true;
  }
  EXPECT_TRUE(big_au);

  // After closing, this side's queues end.
  run([&]() -> boost::asio::awaitable<void> { co_await h.peer.pc->close(); });
  EXPECT_FALSE(receive_within(h.peer.events, 1s)) << "the event queue is closed after close";
}

// Neither side sends media here (the host's tracks stay empty), so nothing but the channels' own
// traffic goes between them: the two stay connected well past the silence limit, also across a
// pause of the other process that stays within it, and the other side's end is still noticed
// within the limit.
TEST_F(PeerLink, PeersWithoutMediaStayConnectedAndNoticeTheOtherSideVanish) {
  TestServer server;
  HostSide h;
  session::SignalLink link;
  connect_pair(h, server, false, link);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(h.peer, ConnectionState::Connected, 30s));
  exchange_control(h);
  if (HasFatalFailure()) return;

  // The first connection state other than connected within `limit`, if any.
  const auto state_change_within = [&](std::chrono::milliseconds limit) -> std::optional<ConnectionState> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = receive_within(h.peer.events, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()));
      if (!ev) continue;
      if (auto* s = std::get_if<ConnectionState>(&*ev); s && *s != ConnectionState::Connected) return *s;
    }
    return std::nullopt;
  };
  const auto viewer_failed = [&] {
    while (h.viewer.read_line(10ms)) {
    }
    const auto& seen = h.viewer.seen();
    return std::find(seen.begin(), seen.end(), "state failed") != seen.end();
  };

  auto change = state_change_within(13s);
  EXPECT_FALSE(change) << "the host's connection became " << to_string(*change);
  EXPECT_FALSE(viewer_failed()) << "the viewer's connection failed";

  ASSERT_EQ(::kill(h.viewer.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(h.viewer.pid(), SIGCONT), 0);
  change = state_change_within(6s);
  EXPECT_FALSE(change) << "after the pause the host's connection became " << to_string(*change);
  EXPECT_FALSE(viewer_failed()) << "after the pause the viewer's connection failed";
  EXPECT_TRUE(h.control->is_open());

  ASSERT_EQ(::kill(h.viewer.pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  change = state_change_within(20s);
  const auto noticed = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(change) << "the end of the viewer went unnoticed";
  EXPECT_EQ(*change, ConnectionState::Failed);
  EXPECT_TRUE(h.peer.pc->went_silent());
  std::printf("the viewer's end was noticed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_LE(noticed, 10s);
  h.peer.pc->close_blocking();
}

// What a relay that ends DTLS on each side with certificates of its own, and leaves the
// descriptions as they are, looks like to one side: its description names another certificate
// than the one that arrives.
std::string replace_fingerprints(const std::string& description) {
  static const std::regex line("a=fingerprint:sha-256 [0-9A-Fa-f:]+");
  return std::regex_replace(description, line,
                            "a=fingerprint:sha-256 "
                            "5A:0B:33:C4:7E:91:02:D8:6F:14:A9:3C:E7:58:B0:21:9D:46:F3:0A:C5:7B:88:E2:"
                            "11:6D:94:3F:A0:5C:E9:17");
}

TEST_F(PeerLink, ACertificateOtherThanTheAnnouncedOneIsRefusedOnTheOfferSide) {
  // The viewer gets an offer whose fingerprint is not the host's certificate.
  TestServer server;
  HostSide h;
  session::SignalLink link;
  connect_pair(h, server, false, link, replace_fingerprints);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(h.viewer.wait_for_line("state failed", 30s));
  // The host itself sees a genuine viewer and talks to it; nothing of it reaches the viewer.
  auto opened = receive_within(h.control_events, 30s);
  ASSERT_TRUE(opened && opened->kind == ChannelEvent::Kind::Open);
  EXPECT_TRUE(run([&] { return send_control(*h.control, ControlMsg::Chat{"hello"}); }));
  std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
  for (int i = 0; i < 10; ++i) {
    (void)h.video->write_sample(idr, 33ms);
    std::this_thread::sleep_for(30ms);
  }
  auto back = receive_within(h.control_events, 3s);
  EXPECT_FALSE(back && back->kind == ChannelEvent::Kind::Message) << "no answer to the chat comes back";
  for (const auto& l : h.viewer.seen())
    for (std::string never : {"state connected", "channel ", "control ", "track ", "video-au"})
      EXPECT_NE(l.rfind(never, 0), 0u) << l;
}

TEST_F(PeerLink, ACertificateOtherThanTheAnnouncedOneIsRefusedOnTheAnswerSide) {
  // The host gets an answer whose fingerprint is not the viewer's certificate.
  TestServer server;
  HostSide h;
  session::SignalLink link;
  connect_pair(h, server, false, link, {}, replace_fingerprints);
  if (HasFatalFailure()) return;
  bool failed = false, connected = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !failed && std::chrono::steady_clock::now() < deadline;) {
    auto ev = receive_within(h.peer.events, 1s);
    if (!ev) continue;
    if (auto* s = std::get_if<ConnectionState>(&*ev)) {
      failed = *s == ConnectionState::Failed;
      connected = connected || *s == ConnectionState::Connected;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(connected);
  // The viewer, which trusts the host, has the channels by now; the host's channel never opened
  // for this side, and nothing can be sent on it.
  ASSERT_TRUE(h.viewer.wait_for_line("channel control", 30s));
  auto ev = receive_within(h.control_events, 2s);
  EXPECT_FALSE(ev && ev->kind == ChannelEvent::Kind::Open);
  EXPECT_FALSE(h.control->is_open());
  EXPECT_FALSE(run([&] { return send_control(*h.control, ControlMsg::Chat{"hello"}); }));
  for (const auto& l : h.viewer.seen()) EXPECT_NE(l.rfind("control ", 0), 0u) << l;
}

TEST_F(PeerLink, RelayOnlyThroughCoturn) {
  Turn turn;
  TestServer server({"--ice-servers", turn.ice_servers()});
  HostSide h;
  session::SignalLink link;
  connect_pair(h, server, true, link);
  if (HasFatalFailure()) return;
  for (const auto& text : {h.offer, h.answer}) {
    auto candidates = lines_with(sdp_of(text), "a=candidate:");
    if (candidates.empty()) {
      for (const auto& l : h.viewer.seen()) std::printf("viewer: %s\n", l.c_str());
      while (auto l = h.viewer.read_line(500ms)) std::printf("viewer: %s\n", l->c_str());
    }
    ASSERT_FALSE(candidates.empty()) << text;
    for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  ASSERT_TRUE(wait_state(h.peer, ConnectionState::Connected, 30s));
  exchange_control(h);
  burst_files(h, 100, 16 * 1024);
}

// With a TURN server and direct routes both allowed, each description is taken only once it holds
// both kinds of candidate: a computer that can reach the other only through the relay needs the
// relay candidate, which comes last. Both sides, several connections in a row.
TEST_F(PeerLink, WithRelayAndDirectRoutesEveryDescriptionHoldsBothKinds) {
  Turn turn;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto host = create_peer_connection(turn.servers(), loopback());
    auto viewer = create_peer_connection(turn.servers(), loopback());
    ASSERT_TRUE(host && viewer);
    ASSERT_TRUE(host->pc->add_track({MediaKind::Video, "s", "v"}));
    ASSERT_TRUE(host->pc->create_data_channel("control"));
    std::string offer, answer;
    auto described = run([&]() -> boost::asio::awaitable<core::Status> {
      if (auto st = co_await host->pc->create_offer(); !st) co_return st;
      auto o = co_await create_local_description(*host);
      if (!o) co_return o.error();
      offer = *o;
      if (auto st = co_await apply_remote_description(*viewer, offer); !st) co_return st;
      if (auto st = co_await viewer->pc->create_answer(); !st) co_return st;
      auto a = co_await create_local_description(*viewer);
      if (!a) co_return a.error();
      answer = *a;
      co_return core::Status{};
    });
    ASSERT_TRUE(described) << described.error().to_string();
    for (const auto& text : {offer, answer}) {
      EXPECT_GE(sdp::count_candidates(sdp_of(text), "host"), 1u) << text;
      EXPECT_GE(sdp::count_candidates(sdp_of(text), "relay"), 1u) << text;
    }
    host->pc->close_blocking();
    viewer->pc->close_blocking();
  }
}

// Two connections in this process, descriptions handed over directly.
struct LocalPair {
  Peer host, viewer;
};

TEST_F(PeerLink, ThirdCodecOfferedIsNeverUsedAndBadDescriptionsAreRefused) {
  auto host = create_peer_connection({}, loopback());
  auto viewer = create_peer_connection({}, loopback());
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(host->pc->add_track({MediaKind::Video, "s", "v"}));
  ASSERT_TRUE(host->pc->create_data_channel("control"));
  auto offer = run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
    if (auto st = co_await host->pc->create_offer(); !st) co_return st.error();
    co_return co_await create_local_description(*host);
  });
  ASSERT_TRUE(offer);
  // The other side also offers VP8 (first, as its preference) and retransmission.
  auto desc = protocol::read_session_description(*offer);
  ASSERT_TRUE(desc);
  std::string s = desc->sdp;
  auto mline = s.find("m=video 9 UDP/TLS/RTP/SAVPF 102");
  ASSERT_NE(mline, std::string::npos);
  s.replace(mline, 31, "m=video 9 UDP/TLS/RTP/SAVPF 96 102 97");
  auto rtpmap = s.find("a=rtpmap:102");
  s.insert(rtpmap,
           "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n");
  desc->sdp = s;
  auto answer = run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
    if (auto st = co_await apply_remote_description(*viewer, protocol::write_compact(*desc)); !st)
      co_return st.error();
    if (auto st = co_await viewer->pc->create_answer(); !st) co_return st.error();
    co_return co_await create_local_description(*viewer);
  });
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto answer_sdp = sdp_of(*answer);
  EXPECT_EQ(lines_with(answer_sdp, "m=video"), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 102"})
      << answer_sdp;
  EXPECT_TRUE(lines_with(answer_sdp, "a=rtpmap:96").empty());
  EXPECT_TRUE(lines_with(answer_sdp, "a=rtpmap:97").empty());

  // Anything after the JSON object, or no JSON at all, is refused before the stack sees it.
  for (std::string bad : {*offer + " x", std::string("v=0\r\n"), std::string(R"({"type":"offer"})")}) {
    auto st = run([&] { return apply_remote_description(*viewer, bad); });
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "malformed session description");
  }
  // A description the stack cannot use is refused with the stack's own error.
  auto st = run([&] { return apply_remote_description(*viewer, R"({"type":"answer","sdp":"v=0\r\n"})"); });
  EXPECT_FALSE(st);
  run([&]() -> boost::asio::awaitable<void> {
    co_await host->pc->close();
    co_await viewer->pc->close();
  });
}

// A channel this side closes stays closed, even when the stack reports it open afterwards.
TEST_F(PeerLink, AChannelClosedBeforeTheConnectionIsUpStaysClosed) {
  auto host = create_peer_connection({}, loopback());
  auto viewer = create_peer_connection({}, loopback());
  ASSERT_TRUE(host && viewer);
  auto control = host->pc->create_data_channel("control");
  auto files = host->pc->create_data_channel("files");
  ASSERT_TRUE(control && files);
  (*control)->close();
  auto answered = run([&]() -> boost::asio::awaitable<core::Status> {
    if (auto st = co_await host->pc->create_offer(); !st) co_return st;
    auto offer = co_await create_local_description(*host);
    if (!offer) co_return offer.error();
    if (auto st = co_await apply_remote_description(*viewer, *offer); !st) co_return st;
    if (auto st = co_await viewer->pc->create_answer(); !st) co_return st;
    auto answer = co_await create_local_description(*viewer);
    if (!answer) co_return answer.error();
    co_return co_await apply_remote_description(*host, *answer);
  });
  ASSERT_TRUE(answered) << answered.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(*files)->is_open() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*files)->is_open());
  // Whatever the stack reported for it meanwhile has arrived by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE((*control)->is_open());
  EXPECT_FALSE((*control)->send_text("{}"));
  host->pc->close_blocking();
  viewer->pc->close_blocking();
}

// The connection itself sets no deadline: the sessions' own time limits end such a connection.
TEST_F(PeerLink, RelayOnlyWithoutTurnGathersNothing) {
  auto opts = loopback(true);
  auto host = create_peer_connection({}, opts);
  auto viewer = create_peer_connection({}, opts);
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(host->pc->create_data_channel("control"));
  auto answered = run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
    if (auto st = co_await host->pc->create_offer(); !st) co_return st.error();
    auto offer = co_await create_local_description(*host);
    if (!offer) co_return offer;
    if (sdp::count_candidates(sdp_of(*offer)) != 0) co_return core::Error("relay-only gathered candidates");
    if (auto st = co_await apply_remote_description(*viewer, *offer); !st) co_return st.error();
    if (auto st = co_await viewer->pc->create_answer(); !st) co_return st.error();
    auto answer = co_await create_local_description(*viewer);
    if (!answer) co_return answer;
    if (auto st = co_await apply_remote_description(*host, *answer); !st) co_return st.error();
    co_return answer;
  });
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(sdp::count_candidates(sdp_of(*answered)), 0u);
  host->pc->close_blocking();
  viewer->pc->close_blocking();
}

}  // namespace
