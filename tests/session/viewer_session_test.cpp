// Viewing sessions against the project's signalling server (a child process) and a host that
// the test plays itself with the peer module: offer with both tracks and both channels, the
// challenge, the result, hello, displays and H.264 pictures from the encoder.

#include "core/runtime.hpp"
#include "core/switches.hpp"
#include "media/codec.hpp"
#include "media/transfer.hpp"
#include "protocol/pake.hpp"
#include "protocol/spake2.hpp"
#include "session/peer/peer.hpp"
#include "session/signal.hpp"
#include "session/viewer/tasks.hpp"
#include "session/viewer/viewer.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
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

constexpr const char* password = "k7p2qx";

class ViewerSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core::NO_SOUND_PLAYBACK = true; }

  core::Runtime rt{3};
  TestServer server;
  TempDir save_dir;

  template <class F>
  auto run(F f) {
    return run_to_end(rt, std::move(f));
  }

  ViewerHandle spawn(const std::string& url, const std::string& id,
                     const std::string& typed_password = password) {
    ViewerOptions options;
    options.save_dir = save_dir.path();
    options.name = std::make_shared<SharedText>("Viewer Person");
    options.no_clipboard = true;
    options.local_addresses = {"127.0.0.1"};
    return spawn_viewer_session(rt, url, id, typed_password, std::move(options), [] {});
  }

  // Waits until the session's state satisfies `want`; gives the last state seen.
  static SessionState wait_state(const std::shared_ptr<ViewerShared>& shared,
                                 const std::function<bool(const SessionState&)>& want,
                                 std::chrono::milliseconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      SessionState s;
      {
        auto lock = shared->lock();
        s = shared->state;
      }
      if (want(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(20ms);
    }
  }
  static SessionState wait_ended(const std::shared_ptr<ViewerShared>& shared,
                                 std::chrono::milliseconds limit = 40s) {
    return wait_state(
        shared, [](const SessionState& s) { return s.end_text().has_value(); }, limit);
  }
  static bool is_connected(const SessionState& s) { return s.is_connected(); }

  // The host side, played by the test.
  struct Host {
    ViewerSession& t;
    SignalLink link;
    std::string id, session;
    Peer peer;
    LocalTrackPtr video, audio;
    DataChannelPtr control, files;
    core::Receiver<ChannelEvent> control_events;
    std::string offer, answer;

    explicit Host(ViewerSession& test) : t(test) {}

    void register_at_server() {
      auto linked = t.run([&] { return connect_signalling(t.server.url()); });
      ASSERT_TRUE(linked) << linked.error().to_string();
      link = std::move(*linked);
      link.outgoing.send(ClientMsg::Register{});
      auto reg = receive_within(link.incoming, 15s);
      ASSERT_TRUE(reg && std::holds_alternative<ServerMsg::Registered>(*reg));
      id = std::get<ServerMsg::Registered>(*reg).id;
    }

    void wait_incoming() {
      auto incoming = receive_within(link.incoming, 30s);
      ASSERT_TRUE(incoming && std::holds_alternative<ServerMsg::Incoming>(*incoming));
      session = std::get<ServerMsg::Incoming>(*incoming).session;
    }

    void offer_and_take_answer() {
      auto options = PeerOptions::defaults();
      options.bind_addresses = {"127.0.0.1"};
      auto made = create_peer_connection({}, options);
      ASSERT_TRUE(made) << made.error().to_string();
      peer = std::move(*made);
      video = *peer.pc->add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"});
      audio = *peer.pc->add_track({MediaKind::Audio, "tovanel-screen", "tovanel-screen-audio"});
      control = *peer.pc->create_data_channel("control");
      files = *peer.pc->create_data_channel("files");
      control_events = channel_messages(control);
      auto offered = t.run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
        if (auto st = co_await peer.pc->create_offer(); !st) co_return st.error();
        co_return co_await create_local_description(peer);
      });
      ASSERT_TRUE(offered) << offered.error().to_string();
      offer = *offered;
      link.outgoing.send(ClientMsg::Signal{session, protocol::SignalPayload::Offer{offer}});
      std::optional<ServerMsg> reply;
      while ((reply = receive_within(link.incoming, 30s)) &&
             !std::holds_alternative<ServerMsg::Signal>(*reply)) {
      }
      ASSERT_TRUE(reply) << "no answer";
      answer = std::get<ServerMsg::Signal>(*reply).payload.sdp();
      auto applied = t.run([&] { return apply_remote_description(peer, answer); });
      ASSERT_TRUE(applied) << applied.error().to_string();
      auto opened = receive_within(control_events, 30s);
      ASSERT_TRUE(opened && opened->kind == ChannelEvent::Kind::Open);
    }

    void connect_viewer() {
      wait_incoming();
      if (::testing::Test::HasFatalFailure()) return;
      offer_and_take_answer();
    }

    void send(const ControlMsg& msg) {
      auto sent = t.run([&] { return send_control(*control, msg); });
      ASSERT_TRUE(sent) << sent.error().to_string();
    }

    // Sends `msg` when the channel still takes it: for what follows a message the viewer may end
    // the session on, whose channel can close before these go.
    void send_if_open(const ControlMsg& msg) {
      (void)t.run([&] { return send_control(*control, msg); });
    }

    // The next control message, skipping other events and the viewer's keepalive; none when the
    // channel ends or `limit` passes.
    std::optional<ControlMsg> next(std::chrono::milliseconds limit = 30s) {
      for (;;) {
        auto ev = receive_within(control_events, limit);
        if (!ev || ev->kind == ChannelEvent::Kind::Close) return std::nullopt;
        if (ev->kind != ChannelEvent::Kind::Message) continue;
        auto msg = parse_control(ev->data);
        if (msg && !std::holds_alternative<ControlMsg::ScreenInfo>(*msg)) return msg;
      }
    }

    // Challenges the viewer and checks its proof for `host_password`; gives the host's own tag
    // for `auth_result` when the proof passed.
    std::optional<std::string> check_password(const std::string& host_password) {
      auto started = protocol::HostPake::start({{protocol::PasswordKind::Session, host_password}});
      send(ControlMsg::Challenge{"00ff", started.offers});
      auto reply = next();
      if (!reply || !std::holds_alternative<ControlMsg::AuthPake>(*reply)) {
        ADD_FAILURE() << "no auth_pake";
        return std::nullopt;
      }
      auto accepted =
          std::move(started.pake)
              .finish(std::get<ControlMsg::AuthPake>(*reply).replies, protocol::binding(offer, answer));
      if (!accepted) return std::nullopt;
      return accepted->host_proof;
    }

    // Challenges with the right password and accepts, proving it back.
    void accept() {
      auto tag = check_password(password);
      ASSERT_TRUE(tag);
      send(ControlMsg::AuthResult{true, 0, *tag});
    }

    // Sends `count` pictures of 320x240, the first a key frame, 40 ms apart.
    void stream_pictures(int count) {
      auto encoder = media::H264Encoder::create();
      ASSERT_TRUE(encoder);
      for (int i = 0; i < count; ++i) {
        media::CapturedFrame picture{
            std::vector<std::uint8_t>(320u * 240u * 4u, static_cast<std::uint8_t>(i * 8)), 320, 240};
        auto encoded = encoder->encode(picture, i == 0, std::chrono::milliseconds(i * 40));
        ASSERT_TRUE(encoded) << encoded.error().to_string();
        if (!encoded->data.empty()) {
          ASSERT_TRUE(video->write_sample(encoded->data, 40ms));
        }
        std::this_thread::sleep_for(40ms);
      }
    }

    // Sends a whole file on the files channel as the host's sender does: START, DATA, END.
    void send_file(std::uint32_t file_id, const std::string& name, const std::vector<std::uint8_t>& bytes) {
      auto writable =
          t.run([&]() -> boost::asio::awaitable<bool> { co_return co_await files->wait_writable(); });
      ASSERT_TRUE(writable) << "the files channel did not open";
      const std::string start = media::write_start_info({name, bytes.size()});
      ASSERT_TRUE(files->send_binary(
          media::build_frame(media::FileFrameKind::START, file_id, protocol::as_bytes(start))));
      for (std::size_t at = 0; at < bytes.size(); at += media::max_data_payload) {
        const std::span<const std::uint8_t> piece(bytes.data() + at,
                                                  std::min(media::max_data_payload, bytes.size() - at));
        ASSERT_TRUE(files->send_binary(media::build_frame(media::FileFrameKind::DATA, file_id, piece)));
      }
      ASSERT_TRUE(files->send_binary(media::build_frame(media::FileFrameKind::END, file_id)));
    }

    void close() {
      if (peer.pc) peer.pc->close_blocking();
    }
  };

  // Everything in the save folder, by file name.
  std::map<std::string, std::vector<std::uint8_t>> saved_files() {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator(save_dir.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().filename().string()] =
          std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

TEST_F(ViewerSession, RightPasswordConnectsShowsPicturesAndCarriesCommands) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  // Typed before the password is accepted: goes out after acceptance, in order.
  viewer.send_input(protocol::InputEvent::Text{"a"});
  viewer.send_input(protocol::InputEvent::Text{"b"});
  host.connect_viewer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(
      wait_state(viewer.shared, [](auto& s) { return !std::holds_alternative<SessionState::Connecting>(s); }),
      SessionState(SessionState::Authenticating{}));
  auto tag = host.check_password(password);
  ASSERT_TRUE(tag);

  // Before acceptance the host's displays are not taken.
  host.send(ControlMsg::Displays{{{0, "Early", 10, 10, true}}, 0});
  host.send(ControlMsg::AuthResult{true, 0, *tag});
  auto hello = host.next();
  ASSERT_TRUE(hello && std::holds_alternative<ControlMsg::Hello>(*hello));
  EXPECT_EQ(protocol::write_control(*hello), R"({"type":"hello","name":"Viewer Person"})");
  EXPECT_TRUE(wait_state(viewer.shared, is_connected).is_connected());

  for (const char* want : {"a", "b"}) {
    auto input = host.next();
    ASSERT_TRUE(input && std::holds_alternative<ControlMsg::Input>(*input));
    EXPECT_EQ(std::get<ControlMsg::Input>(*input).event,
              protocol::InputEvent(protocol::InputEvent::Text{want}));
  }

  host.send(ControlMsg::Hello{"Host Person", "macos", true, false});
  host.send(ControlMsg::Displays{{{0, "Main", 1920, 1080, true}, {1, "Side", 1280, 1024, false}}, 1});
  host.send(ControlMsg::Chat{"  hi there\t"});
  host.stream_pictures(12);
  ASSERT_FALSE(HasFatalFailure());

  viewer.send_chat("  \n ");  // cleans to nothing: not sent
  viewer.send_chat("  back\tat you ");
  viewer.select_display(1);
  // Chat and the display choice come from separate queues: their order is not fixed.
  std::vector<ControlMsg> got;
  for (int i = 0; i < 2; ++i) {
    auto msg = host.next();
    ASSERT_TRUE(msg);
    got.push_back(*msg);
  }
  EXPECT_NE(std::find(got.begin(), got.end(), ControlMsg(ControlMsg::Chat{"backat you"})), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), ControlMsg(ControlMsg::SelectDisplay{1})), got.end());

  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      auto lock = viewer.shared->lock();
      if (viewer.shared->frame_seq >= 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    auto lock = viewer.shared->lock();
    auto& s = *viewer.shared;
    EXPECT_GE(s.frame_seq, 3u);
    ASSERT_TRUE(s.frame);
    EXPECT_EQ(s.frame->width, 320u);
    EXPECT_EQ(s.frame->height, 240u);
    EXPECT_EQ(s.frame->rgba.size(), 320u * 240u * 4u);
    EXPECT_EQ(s.peer, "Host Person");
    EXPECT_EQ(s.os, "macos");
    EXPECT_TRUE(s.lasting && s.hello_seen && !s.pointer);
    ASSERT_EQ(s.displays.size(), 2u);
    EXPECT_EQ(s.displays[1].name, "Side");
    EXPECT_EQ(s.current_display, 1u);
    ASSERT_EQ(s.chat.size(), 2u);
    EXPECT_EQ(s.chat[0], (ChatLine{"hi there", false}));
    EXPECT_EQ(s.chat[1], (ChatLine{"backat you", true}));
  }

  // Dropping the handle ends the session; whoever still holds the shared state sees why.
  auto shared = viewer.shared;
  viewer = ViewerHandle{};
  EXPECT_EQ(wait_ended(shared), SessionState(SessionState::Ended{"Disconnected"}));
  host.close();
}

// A host that never learnt the password (it runs the key exchange with one of its own, takes
// whatever proof comes and says ok with a tag of its own) gets nothing from the viewer, and
// nothing it sends reaches the viewer's user: no picture, name, chat, notice or file.
TEST_F(ViewerSession, AHostThatAcceptsAnyProofGetsNothing) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  viewer.send_input(protocol::InputEvent::Text{"typed before the host was proven"});
  viewer.send_chat("early chat");
  host.connect_viewer();
  ASSERT_FALSE(HasFatalFailure());

  auto a = protocol::Spake2::start(protocol::Spake2Side::A, "zzzzzz", protocol::pake_host_identity,
                                   protocol::pake_viewer_identity);
  host.send(
      ControlMsg::Challenge{"00ff", {{protocol::PasswordKind::Session, protocol::hex_encode(a.message())}}});
  auto reply = host.next();
  ASSERT_TRUE(reply && std::holds_alternative<ControlMsg::AuthPake>(*reply));
  const auto& replies = std::get<ControlMsg::AuthPake>(*reply).replies;
  ASSERT_EQ(replies.size(), 1u);
  auto key = a.finish(*protocol::hex_decode(replies[0].msg));
  ASSERT_TRUE(key) << "the exchange finishes; only the keys differ";

  host.send(ControlMsg::Hello{"Impostor", "macos", true, true});
  host.send_file(1, "dropped.txt", std::vector<std::uint8_t>(40000, 'x'));
  ASSERT_FALSE(HasFatalFailure());
  host.stream_pictures(4);
  ASSERT_FALSE(HasFatalFailure());
  const auto tag =
      protocol::hex_encode(protocol::host_pake_proof(*key, protocol::binding(host.offer, host.answer)));
  host.send(ControlMsg::AuthResult{true, 0, tag});
  host.send_if_open(ControlMsg::Hello{"Impostor", "macos", true, true});
  host.send_if_open(ControlMsg::Notice{"notice"});
  host.send_if_open(ControlMsg::Chat{"chat"});

  EXPECT_EQ(wait_ended(viewer.shared),
            SessionState(SessionState::Ended{std::string(unproven_host_text), EndReason::HostUnproven}));
  // Nothing came after the proof: no hello, no input, no chat. (The viewer has closed the
  // connection, which the channel here may never report.)
  while (auto msg = host.next(1s)) ADD_FAILURE() << "the viewer sent " << protocol::write_control(*msg);
  {
    auto lock = viewer.shared->lock();
    const auto& v = *viewer.shared;
    EXPECT_EQ(v.frame_seq, 0u);
    EXPECT_FALSE(v.frame);
    EXPECT_FALSE(v.held_frame);
    EXPECT_FALSE(v.hello_seen);
    EXPECT_FALSE(v.peer);
    EXPECT_FALSE(v.notice);
    EXPECT_TRUE(v.chat.empty());
  }
  EXPECT_TRUE(viewer.transfers().empty());
  EXPECT_TRUE(saved_files().empty());
  host.close();
}

// The host sends a file the moment it accepts: its first frames can arrive before the viewer
// has read the acceptance, and must wait for it rather than be lost. Every other session sends
// the frames even before the acceptance, which an honest host never does, so that the waiting
// is certain to happen.
TEST_F(ViewerSession, AFileSentTheMomentTheHostAcceptsAlwaysArrivesWhole) {
  std::mt19937 rng(29);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("session " + std::to_string(round + 1));
    Host host(*this);
    host.register_at_server();
    ASSERT_FALSE(HasFatalFailure());
    auto viewer = spawn(server.url(), host.id);
    host.connect_viewer();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::uint8_t> bytes(20000 + rng() % 50000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string name = "file-" + std::to_string(round) + ".bin";

    auto tag = host.check_password(password);
    ASSERT_TRUE(tag);
    if (round % 2 == 1) host.send_file(7, name, bytes);
    host.send(ControlMsg::AuthResult{true, 0, *tag});
    if (round % 2 == 0) host.send_file(7, name, bytes);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<media::TransferEntry> rows;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      rows = viewer.transfers();
      if (rows.size() == 1 && rows[0].state.kind != media::TransferState::Kind::Active) break;
    }
    ASSERT_EQ(rows.size(), 1u) << "the file did not arrive";
    EXPECT_EQ(rows[0].state.kind, media::TransferState::Kind::Done) << media::describe(rows[0].state);
    EXPECT_EQ(saved_files()[name], bytes);
    std::filesystem::remove(std::filesystem::path(save_dir.path()) / name);
    viewer = ViewerHandle{};
    host.close();
  }
}

// A data channel the viewer does not read is closed at once, and what comes on it is never kept.
TEST_F(ViewerSession, AnExtraChannelOfTheHostIsClosedAtOnce) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  host.connect_viewer();
  ASSERT_FALSE(HasFatalFailure());
  // Opened once the viewer has its control channel: before that, any channel not named "files"
  // would be taken for the control channel.
  EXPECT_EQ(
      wait_state(viewer.shared, [](auto& s) { return !std::holds_alternative<SessionState::Connecting>(s); }),
      SessionState(SessionState::Authenticating{}));
  auto extra = host.peer.pc->create_data_channel("extra");
  ASSERT_TRUE(extra);
  auto events = channel_messages(*extra);
  std::optional<ChannelEvent> ev;
  while ((ev = receive_within(events, 30s)) && ev->kind != ChannelEvent::Kind::Close) {
    if (ev->kind == ChannelEvent::Kind::Open) (void)(*extra)->send_text(std::string(60000, 'x'));
  }
  EXPECT_TRUE(ev) << "the viewer did not close the channel";
  host.accept();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_state(viewer.shared, is_connected).is_connected());
  host.close();
}

struct RefusalCase {
  const char* name;
  bool send_challenge;
  bool right_password;
  ControlMsg::AuthResult result;
  std::string end_text;
  EndReason reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ViewerRefusal : public ViewerSession, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ViewerRefusal, EndsWithTheRefusalText) {
  const auto& c = GetParam();
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id, c.right_password ? password : "wrong-one");
  host.connect_viewer();
  ASSERT_FALSE(HasFatalFailure());
  if (c.send_challenge) {
    EXPECT_EQ(host.check_password(password).has_value(), c.right_password);
  }
  host.send(c.result);
  EXPECT_EQ(wait_ended(viewer.shared), SessionState(SessionState::Ended{c.end_text, c.reason}));
  host.close();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ViewerRefusal,
    ::testing::Values(
        RefusalCase{
            "WrongPassword", true, false, {false, 0, {}}, "Wrong password", EndReason::PasswordRefused},
        RefusalCase{"LockedOut",
                    true,
                    false,
                    {false, 15, {}},
                    "Too many wrong passwords. The other computer accepts no attempts for 15 min.",
                    EndReason::PasswordRefused},
        // Success that answers no proof of ours is not believed.
        RefusalCase{"OkWithoutProof",
                    false,
                    true,
                    {true, 0, {}},
                    std::string(unexpected_result_text),
                    EndReason::HostUnproven},
        // Nor is success from a host that does not prove the password back, as a host built
        // without its own tag answers.
        RefusalCase{"OkWithoutTheHostsTag",
                    true,
                    true,
                    {true, 0, {}},
                    std::string(unproven_host_text),
                    EndReason::HostUnproven}),
    [](const auto& info) { return std::string(info.param.name); });

// After the viewer has checked the host's certificate, a second offer that names another
// certificate (a relay moving the proof's binding to the certificate of the host it stands in
// front of) fails the connection before it is answered, so no proof is ever bound to it.
TEST_F(ViewerSession, ASecondOfferNamingAnotherCertificateFailsTheConnection) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  host.wait_incoming();
  ASSERT_FALSE(HasFatalFailure());

  // The first offer is honest and carries only "files", so that "control" comes after the second.
  auto options = PeerOptions::defaults();
  options.bind_addresses = {"127.0.0.1"};
  auto made = create_peer_connection({}, options);
  ASSERT_TRUE(made) << made.error().to_string();
  host.peer = std::move(*made);
  host.video = *host.peer.pc->add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"});
  host.files = *host.peer.pc->create_data_channel("files");
  auto files_events = channel_messages(host.files);
  auto offer = [&]() -> boost::asio::awaitable<core::Result<std::string>> {
    if (auto st = co_await host.peer.pc->create_offer(); !st) co_return st.error();
    co_return co_await create_local_description(host.peer);
  };
  auto first = run(offer);
  ASSERT_TRUE(first) << first.error().to_string();
  host.link.outgoing.send(ClientMsg::Signal{host.session, protocol::SignalPayload::Offer{*first}});
  std::optional<ServerMsg> reply;
  while ((reply = receive_within(host.link.incoming, 30s)) &&
         !std::holds_alternative<ServerMsg::Signal>(*reply)) {
  }
  ASSERT_TRUE(reply) << "no answer";
  auto applied = run(
      [&] { return apply_remote_description(host.peer, std::get<ServerMsg::Signal>(*reply).payload.sdp()); });
  ASSERT_TRUE(applied) << applied.error().to_string();
  // "files" opens over the association that the finished handshake carries: the viewer has
  // checked the certificate by now.
  auto opened = receive_within(files_events, 30s);
  ASSERT_TRUE(opened && opened->kind == ChannelEvent::Kind::Open);

  auto second = run(offer);
  ASSERT_TRUE(second) << second.error().to_string();
  const std::string forged = std::regex_replace(
      *second, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"),
      "a=fingerprint:sha-256 "
      "C3:19:7A:E0:52:8B:3D:F4:06:A1:97:2E:5C:D8:40:B6:1F:73:E9:25:8A:0C:D1:64:B7:3E:92:05:FA:48:6C:1D");
  ASSERT_NE(forged, *second);
  host.link.outgoing.send(ClientMsg::Signal{host.session, protocol::SignalPayload::Offer{forged}});
  host.control = *host.peer.pc->create_data_channel("control");
  host.control_events = channel_messages(host.control);

  EXPECT_EQ(wait_ended(viewer.shared), SessionState(SessionState::Ended{std::string(unverified_host_text)}));
  // Had a control loop started, it would answer a challenge with a proof over the new binding.
  auto ev = receive_within(host.control_events, 5s);
  if (ev && ev->kind == ChannelEvent::Kind::Open) {
    auto started = protocol::HostPake::start({{protocol::PasswordKind::Session, password}});
    (void)host.control->send_text(protocol::write_control(ControlMsg::Challenge{"00ff", started.offers}));
    while ((ev = receive_within(host.control_events, 5s)) && ev->kind != ChannelEvent::Kind::Close) {
      auto msg = ev->kind == ChannelEvent::Kind::Message ? parse_control(ev->data) : std::nullopt;
      EXPECT_TRUE(!msg || std::holds_alternative<ControlMsg::ScreenInfo>(*msg))
          << protocol::write_control(*msg);
    }
  }
  host.close();
}

TEST_F(ViewerSession, OldHostWithoutKeyExchangeGetsTheUpgradeText) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  host.connect_viewer();
  ASSERT_FALSE(HasFatalFailure());
  host.send(ControlMsg::Challenge{"00ff", {}});
  EXPECT_EQ(wait_ended(viewer.shared), SessionState(SessionState::Ended{std::string(old_host_text)}));
  host.close();
}

TEST_F(ViewerSession, ServerEndTexts) {
  // Nobody listening.
  auto port = free_tcp_port();
  auto unreachable = spawn("ws://127.0.0.1:" + std::to_string(port), "123456789");
  auto text = wait_ended(unreachable.shared).end_text().value_or("");
  EXPECT_EQ(text, "Cannot reach the server: connection refused or unreachable");

  // The server's own refusal, word for word.
  auto unknown = spawn(server.url(), "999999999");
  EXPECT_EQ(wait_ended(unknown.shared),
            SessionState(SessionState::Ended{"No computer with this ID is online"}));
}

TEST_F(ViewerSession, HostLeavingBeforeAndAfterConnected) {
  {
    Host host(*this);
    host.register_at_server();
    ASSERT_FALSE(HasFatalFailure());
    auto viewer = spawn(server.url(), host.id);
    host.wait_incoming();
    ASSERT_FALSE(HasFatalFailure());
    host.link.outgoing.send(ClientMsg::Bye{host.session});
    EXPECT_EQ(wait_ended(viewer.shared),
              SessionState(SessionState::Ended{"The remote computer is busy or declined the connection"}));
  }
  {
    Host host(*this);
    host.register_at_server();
    ASSERT_FALSE(HasFatalFailure());
    auto viewer = spawn(server.url(), host.id);
    host.connect_viewer();
    ASSERT_FALSE(HasFatalFailure());
    host.accept();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_state(viewer.shared, is_connected).is_connected());
    host.link.outgoing.send(ClientMsg::Bye{host.session});
    EXPECT_EQ(wait_ended(viewer.shared),
              SessionState(SessionState::Ended{std::string(remote_ended_text), EndReason::HostLeft}));
    host.close();
  }
}

// A host that does not know the password may challenge, take the viewer's reply to test a guess
// at leisure, and leave before it says anything. However it leaves, the session ends as one that
// left during the check, which the window never answers by connecting again by itself.
TEST_F(ViewerSession, AHostThatLeavesOnceItHasTheReplyEndsItAsLeftDuringTheCheck) {
  const std::function<void(Host&)> ways_to_leave[] = {
      [](Host& host) { host.link.outgoing.send(ClientMsg::Bye{host.session}); },
      [](Host& host) { host.close(); },
  };
  for (const auto& leave : ways_to_leave) {
    Host host(*this);
    host.register_at_server();
    ASSERT_FALSE(HasFatalFailure());
    auto viewer = spawn(server.url(), host.id);
    host.connect_viewer();
    ASSERT_FALSE(HasFatalFailure());
    auto started = protocol::HostPake::start({{protocol::PasswordKind::Session, "zzzzzz"}});
    host.send(ControlMsg::Challenge{"00ff", started.offers});
    auto reply = host.next();
    ASSERT_TRUE(reply && std::holds_alternative<ControlMsg::AuthPake>(*reply));
    leave(host);
    EXPECT_EQ(wait_ended(viewer.shared), SessionState(SessionState::Ended{std::string(left_during_check_text),
                                                                          EndReason::LeftDuringCheck}));
    host.close();
  }
}

TEST_F(ViewerSession, DroppedWhileWaitingForTheHostEndsWithDisconnected) {
  Host host(*this);
  host.register_at_server();
  ASSERT_FALSE(HasFatalFailure());
  auto viewer = spawn(server.url(), host.id);
  host.wait_incoming();
  ASSERT_FALSE(HasFatalFailure());
  auto shared = viewer.shared;
  viewer = ViewerHandle{};
  EXPECT_EQ(wait_ended(shared), SessionState(SessionState::Ended{"Disconnected"}));
  // The session said goodbye through the server.
  std::optional<ServerMsg> msg;
  while ((msg = receive_within(host.link.incoming, 10s)) &&
         !std::holds_alternative<ServerMsg::PeerLeft>(*msg)) {
  }
  EXPECT_TRUE(msg.has_value());
}

}  // namespace
