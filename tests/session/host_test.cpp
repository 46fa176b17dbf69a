// Hosting against the real test signalling server (a child process), with a viewer scripted in
// the test on the peer module: registration, the password exchange with its refusals and
// lock-out, one viewer at a time, reconnecting, and the test picture arriving as H.264 RTP.

#include "session/host/host.hpp"
#include "core/debug_text.hpp"
#include "core/runtime.hpp"
#include "core/switches.hpp"
#include "media/log_capture.hpp"
#include "protocol/identity.hpp"
#include "protocol/pake.hpp"
#include "session/host/auth.hpp"
#include "session/peer/peer.hpp"
#include "session/signal.hpp"
#include "session/viewer/viewer.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

using namespace tovanel;
using namespace tovanel::session;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using namespace std::string_literals;
using protocol::ClientMsg;
using protocol::ControlMsg;
using protocol::ServerMsg;

namespace {

const std::string one_time_password = "k7w-29x-q4m";

// Polls `f` until it holds or `limit` has passed.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOVANEL_HOST_FILE", (identity_dir.path() + "/host.json").c_str(), 1); }

  template <class F>
  auto run(F f) {
    return run_to_end(rt, std::move(f));
  }

  HostConfig config(const std::string& url) {
    HostConfig c;
    c.server = url;
    c.password = one_time_password;
    c.save_dir = save_dir.path();
    c.name->set("Test host");
    c.no_clipboard = true;
    c.test_pattern = true;
    c.log_input = true;
    c.local_addresses = {"127.0.0.1"};
    return c;
  }

  static std::optional<std::string> ready_id(const HostHandle& host, std::chrono::milliseconds limit = 20s) {
    std::optional<std::string> id;
    eventually(
        [&] {
          auto link = host.status().link;
          auto* ready = std::get_if<ServerLinkState::Ready>(&link);
          if (ready) id = ready->id;
          return ready != nullptr;
        },
        limit);
    return id;
  }

  // A viewer scripted on the peer module: connects by ID, answers the offer, and then reads
  // and writes control messages and takes the host's RTP.
  struct Viewer {
    SignalLink link;
    std::string session;
    std::optional<Peer> peer;
    std::string offer, answer;
    // What the last answer to a challenge keeps for checking the host's tag.
    protocol::ViewerReplies proof;
    DataChannelPtr control, files;
    core::Receiver<ChannelEvent> control_events;
    RemoteTrackPtr video, audio;

    std::optional<ServerMsg> next_server_msg(std::chrono::milliseconds limit = 15s) {
      return receive_within(link.incoming, limit);
    }

    // Waits for the server to tell that the host ended the session.
    bool host_left(std::chrono::milliseconds limit = 15s) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        auto msg = next_server_msg(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!msg) return false;
        if (std::holds_alternative<ServerMsg::PeerLeft>(*msg)) return true;
      }
      return false;
    }

    // Takes peer events, noting the channels and the video track, until `done` holds.
    template <class Done>
    bool take_events_until(Done done, std::chrono::milliseconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        auto ev = receive_within(peer->events, 200ms);
        if (!ev) continue;
        if (auto* ch = std::get_if<DataChannelPtr>(&*ev); ch && (*ch)->label() == "control") {
          control = *ch;
          control_events = channel_messages(control);
        } else if (ch && (*ch)->label() == "files") {
          files = *ch;
        } else if (auto* t = std::get_if<RemoteTrackPtr>(&*ev)) {
          ((*t)->kind() == MediaKind::Video ? video : audio) = *t;
        }
      }
      return done();
    }
    bool wait_control(std::chrono::milliseconds limit = 20s) {
      return take_events_until([&] { return control != nullptr; }, limit);
    }
    bool wait_files(std::chrono::milliseconds limit = 20s) {
      return take_events_until([&] { return files != nullptr; }, limit);
    }
    bool wait_video(std::chrono::milliseconds limit = 20s) {
      return take_events_until([&] { return video != nullptr; }, limit);
    }

    // The next control message other than the host's keepalive; none when the channel closed or
    // nothing came in time.
    std::optional<ControlMsg> next_control(std::chrono::milliseconds limit = 15s) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        auto ev = receive_within(control_events, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now()));
        if (!ev || ev->kind == ChannelEvent::Kind::Close) return std::nullopt;
        if (ev->kind != ChannelEvent::Kind::Message || is_keepalive(*ev)) continue;
        if (auto msg = parse_control(ev->data)) return msg;
      }
      return std::nullopt;
    }

    static bool is_keepalive(const ChannelEvent& ev) {
      auto msg = parse_control(ev.data);
      return msg && std::holds_alternative<ControlMsg::ScreenInfo>(*msg);
    }

    template <class T>
    std::optional<T> next_control_as(std::chrono::milliseconds limit = 15s) {
      auto msg = next_control(limit);
      if (!msg || !std::holds_alternative<T>(*msg)) {
        ADD_FAILURE() << "expected another control message, got "
                      << (msg ? protocol::write_control(*msg) : std::string("nothing"));
        return std::nullopt;
      }
      return std::get<T>(*msg);
    }

    void send(const ControlMsg& msg) { ASSERT_TRUE(control->send_text(protocol::write_control(msg))); }

    // Answers the challenge with `password`, over `binding_text` (the true binding by default).
    void answer_challenge(const ControlMsg::Challenge& challenge, const std::string& password,
                          const std::string& host_id,
                          std::optional<std::string> binding_text = std::nullopt) {
      proof = protocol::viewer_replies(challenge.pake, password, host_id,
                                       binding_text ? *binding_text : protocol::binding(offer, answer));
      send(ControlMsg::AuthPake{proof.replies});
    }
  };

  // Connects a viewer to `id` and awaits the control channel after offer and answer.
  void connect_viewer(Viewer& v, const std::string& url, const std::string& id) {
    answer_offer(v, url, id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(v.wait_control()) << "no control channel";
  }

  // Connects a viewer to `id` and runs offer and answer. `rewrite_answer` changes the answer as
  // it is sent and kept for the binding.
  void answer_offer(Viewer& v, const std::string& url, const std::string& id,
                    const std::function<std::string(const std::string&)>& rewrite_answer = {}) {
    auto linked = run([&] { return connect_signalling(url); });
    ASSERT_TRUE(linked) << linked.error().to_string();
    v.link = std::move(*linked);
    v.link.outgoing.send(ClientMsg::Connect{id});
    auto connecting = v.next_server_msg();
    ASSERT_TRUE(connecting && std::holds_alternative<ServerMsg::Connecting>(*connecting));
    auto& c = std::get<ServerMsg::Connecting>(*connecting);
    v.session = c.session;
    auto options = PeerOptions::defaults();
    options.bind_addresses = {"127.0.0.1"};
    auto peer = create_peer_connection(c.ice_servers, options);
    ASSERT_TRUE(peer) << peer.error().to_string();
    v.peer = std::move(*peer);
    ASSERT_TRUE(v.peer->pc->add_receive_transceiver(MediaKind::Video));
    ASSERT_TRUE(v.peer->pc->add_receive_transceiver(MediaKind::Audio));

    std::optional<std::string> offer;
    for (int i = 0; i < 5 && !offer; ++i) {
      auto msg = v.next_server_msg(20s);
      ASSERT_TRUE(msg) << "no offer from the host";
      if (auto* s = std::get_if<ServerMsg::Signal>(&*msg)) offer = s->payload.sdp();
    }
    ASSERT_TRUE(offer);
    v.offer = *offer;
    auto answer = run([&]() -> boost::asio::awaitable<core::Result<std::string>> {
      if (auto st = co_await apply_remote_description(*v.peer, v.offer); !st) co_return st.error();
      if (auto st = co_await v.peer->pc->create_answer(); !st) co_return st.error();
      co_return co_await create_local_description(*v.peer);
    });
    ASSERT_TRUE(answer) << answer.error().to_string();
    v.answer = rewrite_answer ? rewrite_answer(*answer) : *answer;
    v.link.outgoing.send(ClientMsg::Signal{v.session, protocol::SignalPayload::Answer{v.answer}});
  }

  // Authenticates a connected viewer with the one-time password and takes the host's hello.
  static void authenticate(Viewer& v, const std::string& id) {
    auto challenge = v.next_control_as<ControlMsg::Challenge>();
    ASSERT_TRUE(challenge);
    v.answer_challenge(*challenge, one_time_password, id);
    auto result = v.next_control_as<ControlMsg::AuthResult>();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_TRUE(v.proof.host_proves(result->proof));
    EXPECT_TRUE(v.next_control_as<ControlMsg::Hello>());
  }

  void close_viewer(Viewer& v) {
    if (v.peer)
      run([&]() -> boost::asio::awaitable<std::optional<int>> {
        co_await v.peer->pc->close();
        co_return 0;
      });
    v.link.outgoing.send(ClientMsg::Bye{v.session});
  }

  TempDir identity_dir;
  TempDir save_dir;
  core::Runtime rt{3};
};

TEST_F(Hosting, OneTimePasswordIsAcceptedAndTheTestPictureArrivesAsH264) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  EXPECT_EQ(host.password(), one_time_password);
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos);

  Viewer v;
  connect_viewer(v, server.url(), *id);
  // Before authentication chat is ignored and nothing reaches the owner; the viewer's keepalive
  // is ignored in every state.
  const ControlMsg keepalive = ControlMsg::ScreenInfo{0, 0};
  v.send(keepalive);
  v.send(ControlMsg::Chat{"too early"});
  auto challenge = v.next_control_as<ControlMsg::Challenge>();
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->pake.size(), 1u);
  v.send(keepalive);
  v.answer_challenge(*challenge, one_time_password, *id);
  auto result = v.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->wait_minutes, 0u);
  // The host proves the password back, over the same binding.
  EXPECT_TRUE(v.proof.host_proves(result->proof)) << result->proof;
  auto hello = v.next_control_as<ControlMsg::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (ControlMsg::Hello{"Test host", "linux", false, false}));
  EXPECT_TRUE(eventually([&] { return host.status().controlled; }));

  // Chat both ways, and the viewer's name.
  v.send(keepalive);
  v.send(ControlMsg::Hello{"  Ann\tSmith ", "", false, false});
  v.send(ControlMsg::Chat{"\x01\x02"});
  v.send(ControlMsg::Chat{"  hi there "});
  host.send_chat("   ");
  host.send_chat(" hello back ");
  auto chat = v.next_control_as<ControlMsg::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "hello back");
  EXPECT_TRUE(eventually([&] {
    auto s = host.status();
    return s.chat == std::vector<ChatLine>{{"hi there", false}, {"hello back", true}} ||
           s.chat == std::vector<ChatLine>{{"hello back", true}, {"hi there", false}};
  })) << host.status().chat.size();
  EXPECT_EQ(host.status().peer, "Ann Smith");

  // With the test picture no display can be chosen.
  v.send(ControlMsg::SelectDisplay{0});
  v.send(ControlMsg::RequestKeyframe{});

  ASSERT_TRUE(v.wait_video());
  auto packets = v.video->take_packets();
  std::size_t h264 = 0, markers = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (markers < 3 && std::chrono::steady_clock::now() < deadline) {
    auto p = receive_within(packets, 1s);
    if (!p || p->size() < 12) continue;
    if (((*p)[1] & 0x7f) == 102) ++h264;
    if ((*p)[1] & 0x80) ++markers;
  }
  EXPECT_GE(h264, 3u);
  EXPECT_GE(markers, 3u) << "fewer than three whole pictures arrived";

  close_viewer(v);
  EXPECT_TRUE(eventually([&] { return !host.status().controlled; }));
  EXPECT_EQ(host.status().chat.size(), 2u);  // kept for reading
  host.send_chat("nobody listens");          // dropped without a word
}

TEST_F(Hosting, WrongPasswordsGetNewChallengesAndTheThirdEndsTheSession) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  std::string last_nonce;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto challenge = v.next_control_as<ControlMsg::Challenge>();
    ASSERT_TRUE(challenge) << attempt;
    EXPECT_NE(challenge->nonce, last_nonce);
    last_nonce = challenge->nonce;
    // The viewer's keepalive uses up no attempt.
    v.send(ControlMsg::ScreenInfo{0, 0});
    v.answer_challenge(*challenge, "not-the-password", *id);
    auto result = v.next_control_as<ControlMsg::AuthResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ControlMsg::AuthResult{false, 0, {}}));
  }
  EXPECT_FALSE(v.next_control(3s)) << "no fourth challenge";
  EXPECT_TRUE(v.host_left());
  EXPECT_FALSE(host.status().controlled);
  close_viewer(v);
}

TEST_F(Hosting, BindingTextsThatDifferMakeEveryProofFail) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  auto challenge = v.next_control_as<ControlMsg::Challenge>();
  ASSERT_TRUE(challenge);
  // The right password, but over a binding with one fingerprint swapped, as a relay that put
  // its own certificate in would see it.
  auto forged = protocol::binding(v.offer, "a=fingerprint:sha-256 00:11:22:33\\r\\n");
  v.answer_challenge(*challenge, one_time_password, *id, forged);
  auto result = v.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  // The older one-shot proof is not bound to the certificates: even with the right password it
  // counts as a wrong one, and the session still allows its third proof.
  challenge = v.next_control_as<ControlMsg::Challenge>();
  ASSERT_TRUE(challenge);
  v.send(ControlMsg::AuthResponse{protocol::auth_proof(challenge->nonce, one_time_password)});
  result = v.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->proof, "");
  challenge = v.next_control_as<ControlMsg::Challenge>();
  ASSERT_TRUE(challenge);
  v.answer_challenge(*challenge, one_time_password, *id);
  result = v.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(v.proof.host_proves(result->proof));
  close_viewer(v);
}

TEST_F(Hosting, AViewerWhoseAnswerNamesAnotherCertificateIsNeverAuthenticated) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  // Answers that name a certificate the viewer does not present, as a relay that put its own
  // certificate in would send them; the viewer knows the password and binds its proof to the
  // answer's text as sent, so the binding texts of both sides agree.
  const std::string forged =
      "C3:19:7A:E0:52:8B:3D:F4:06:A1:97:2E:5C:D8:40:B6:1F:73:E9:25:8A:0C:D1:64:B7:3E:92:05:FA:48:6C:1D";
  std::string forged_lower = forged;
  for (auto& c : forged_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::regex line("a=fingerprint:sha-256 [0-9A-Fa-f:]+");
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> rewrites = {
      {"the SDP names another certificate",
       [&](const std::string& answer) {
         return std::regex_replace(answer, line, "a=fingerprint:sha-256 " + forged);
       }},
      // The SDP as decoded still names the true certificate, but the text the binding reads does
      // not: the true lines are hidden by an escape and another member names the forged one.
      {"the text names another certificate",
       [&](const std::string& answer) {
         auto hidden = std::regex_replace(answer, std::regex("a=fingerprint:"), R"(a\u003dfingerprint:)");
         return hidden.substr(0, hidden.size() - 1) + R"(,"x":"a=fingerprint:sha-256 )" + forged + "\"}";
       }},
  };
  for (const auto& [what, rewrite] : rewrites) {
    SCOPED_TRACE(what);
    Viewer v;
    answer_offer(v, server.url(), *id, rewrite);
    if (HasFatalFailure()) return;
    EXPECT_EQ(protocol::sdp_fingerprint(v.answer), "sha-256 " + forged_lower)
        << "the proof would be bound to the forged certificate";
    EXPECT_TRUE(v.host_left(30s)) << "the host ends the session";
    if (v.wait_control(1s)) {
      auto msg = v.next_control(1s);
      EXPECT_FALSE(msg) << "no challenge was sent: " << protocol::write_control(*msg);
    }
    EXPECT_FALSE(host.status().controlled);
    close_viewer(v);
  }

  // The host goes on serving the next viewer.
  Viewer next;
  connect_viewer(next, server.url(), *id);
  authenticate(next, *id);
  EXPECT_TRUE(eventually([&] { return host.status().controlled; }));
  close_viewer(next);
}

TEST_F(Hosting, ClosingOnlyTheFilesChannelLeavesTheSessionClosingControlEndsIt) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  authenticate(v, *id);
  ASSERT_TRUE(eventually([&] { return host.status().controlled; }));
  ASSERT_TRUE(v.wait_files());

  auto files_events = channel_messages(v.files);
  v.files->close();
  std::optional<ChannelEvent> ev;
  while ((ev = receive_within(files_events, 10s)) && ev->kind != ChannelEvent::Kind::Close) {
  }
  ASSERT_TRUE(ev) << "the files channel did not close";
  std::this_thread::sleep_for(500ms);  // time for the host to act on the close, were it to end
  host.send_chat("still here");
  auto chat = v.next_control_as<ControlMsg::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "still here");
  EXPECT_TRUE(host.status().controlled);

  v.control->close();
  EXPECT_TRUE(v.host_left()) << "closing the control channel ends the session";
  EXPECT_TRUE(eventually([&] { return !host.status().controlled; }));
  close_viewer(v);
}

// Before the password nothing the viewer sends can grow the host's memory: a channel of the
// viewer's own is closed at once, and what waits on "files" for the password has a limit whose
// passing ends the session.
TEST_F(Hosting, AViewersOwnChannelIsClosedAndAFloodBeforeThePasswordEndsTheSession) {
  LogCapture log;
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  ASSERT_TRUE(v.next_control_as<ControlMsg::Challenge>());
  ASSERT_TRUE(v.wait_files());

  auto extra = v.peer->pc->create_data_channel("extra");
  ASSERT_TRUE(extra);
  auto extra_events = channel_messages(*extra);
  std::optional<ChannelEvent> ev;
  while ((ev = receive_within(extra_events, 30s)) && ev->kind != ChannelEvent::Kind::Close) {
    if (ev->kind == ChannelEvent::Kind::Open) (void)(*extra)->send_text(std::string(60000, 'x'));
  }
  EXPECT_TRUE(ev) << "the host did not close the viewer's own channel";

  // Sends until the host has ended the session for the flood. Once it has, nothing drains this
  // side's buffer any more, so the waits for room are short and the host's word is looked for
  // between them.
  const auto ended_for_the_flood = [&] {
    return log.count("session ended: the viewer sent more on the \"files\" channel than was read") > 0;
  };
  const std::vector<std::uint8_t> chunk(16384, 0x5a);
  std::uint64_t sent = 0;
  while (sent < 4 * DataChannel::default_receive_limit && v.files->is_open() && !ended_for_the_flood()) {
    if (v.files->wait_writable_for(100ms) && v.files->send_binary(chunk)) sent += chunk.size();
  }
  EXPECT_TRUE(eventually(ended_for_the_flood)) << "the session went on after " << sent << " bytes:\n"
                                               << log.text();
  EXPECT_TRUE(v.host_left(30s));
  EXPECT_GT(sent, DataChannel::default_receive_limit);
  EXPECT_FALSE(host.status().controlled);
  close_viewer(v);
}

// "End session" stops the picture, the sound and the file on its way before the host waits for
// the viewer to leave, and the banner goes at once: by the time the viewer reads why the session
// ended, nothing more is sent. What is counted after the word is what was already on its way.
TEST_F(Hosting, EndSessionStopsSharingAtOnceTellsTheViewerWhyAndStaysOnlineWithTheSameIdAndPassword) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  authenticate(v, *id);
  ASSERT_TRUE(eventually([&] { return host.status().controlled; }));
  ASSERT_TRUE(v.take_events_until([&] { return v.video && v.audio && v.files; }, 20s));
  auto video = v.video->take_packets();
  auto sound = v.audio->take_packets();
  ASSERT_TRUE(receive_within(video, 20s)) << "no picture";
  ASSERT_TRUE(receive_within(sound, 20s)) << "no sound";
  // A file far too large to be through before the end (sparse: nothing is written to the disk).
  TempDir source;
  const std::string big = source.path() + "/big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, std::uint64_t(1) << 30);
  host.send_file(big);
  ASSERT_TRUE(eventually([&] {
    const auto rows = host.transfers();
    return rows.size() == 1 && rows[0].done > 0;
  }));

  host.end_session();
  // The word comes before the channel closes. This viewer knows no more than the control
  // messages and so stays: the host closes the session all the same.
  bool heard = false;
  std::uint64_t file_done_at_word = 0;
  int sound_after = 0, pictures_after = 0;
  // Takes what has arrived; gives whether there was anything.
  const auto take_media = [&] {
    bool any = false;
    for (; sound.try_receive(); any = true)
      if (heard) ++sound_after;
    for (std::optional<std::vector<std::uint8_t>> p; (p = video.try_receive()); any = true)
      if (heard && p->size() > 1 && ((*p)[1] & 0x80) != 0) ++pictures_after;
    return any;
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    take_media();
    auto ev = receive_within(v.control_events, 20ms);
    if (!ev || ev->kind != ChannelEvent::Kind::Message) continue;
    if (!protocol::is_ended_by_user(std::string(ev->data.begin(), ev->data.end()))) continue;
    heard = true;
    EXPECT_FALSE(host.status().controlled) << "the banner is still up while the viewer is told";
    file_done_at_word = host.transfers().at(0).done;
  }
  ASSERT_TRUE(heard);
  // The host lets the session go after its wait, and says nothing more (it keeps the connection
  // alive meanwhile).
  EXPECT_TRUE(v.host_left());
  while (auto ev = v.control_events.try_receive())
    EXPECT_TRUE(ev->kind != ChannelEvent::Kind::Message || Viewer::is_keepalive(*ev))
        << std::string(ev->data.begin(), ev->data.end());
  do std::this_thread::sleep_for(100ms);
  while (take_media());
  std::printf("after the word: %d sound packets, %d pictures\n", sound_after, pictures_after);
  EXPECT_LE(sound_after, 5) << "sound went on after End session";
  EXPECT_LE(pictures_after, 2) << "pictures went on after End session";
  EXPECT_TRUE(eventually([&] {
    const auto rows = host.transfers();
    return rows.at(0).state == media::TransferState::failed("Connection closed");
  }));
  // At most the one piece already handed over when the channel closed.
  EXPECT_LE(host.transfers()[0].done - file_done_at_word, media::max_data_payload);
  close_viewer(v);

  // Still online under the same ID, and the same password lets the next viewer in.
  EXPECT_EQ(ready_id(host), id);
  Viewer next;
  connect_viewer(next, server.url(), *id);
  authenticate(next, *id);
  EXPECT_TRUE(eventually([&] { return host.status().controlled; }));
  close_viewer(next);
}

TEST_F(Hosting, TheTenthWrongPasswordWithin900sLocksOut) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  // Nine wrong passwords of earlier sessions, just now.
  for (int i = 0; i < 9; ++i) record_wrong_password();

  Viewer v;
  connect_viewer(v, server.url(), *id);
  auto challenge = v.next_control_as<ControlMsg::Challenge>();
  ASSERT_TRUE(challenge);
  v.answer_challenge(*challenge, "guess", *id);
  auto result = v.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ControlMsg::AuthResult{false, 15, {}}));
  EXPECT_TRUE(v.host_left());
  close_viewer(v);

  // The next viewer is refused before any challenge.
  Viewer w;
  connect_viewer(w, server.url(), *id);
  result = w.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ControlMsg::AuthResult{false, 15, {}}));
  EXPECT_TRUE(w.host_left());
  close_viewer(w);
}

TEST_F(Hosting, KeptIdAndLastingPassword) {
  TestServer server;
  auto c = config(server.url());
  c.kept_id = true;
  std::string kept;
  {
    auto host = spawn_host_task(rt, c);
    auto id = ready_id(host);
    ASSERT_TRUE(id);
    kept = *id;
    EXPECT_TRUE(host.shared()->lasting.load());
    EXPECT_EQ(protocol::kept_identity().id, kept);
    ASSERT_TRUE(protocol::set_lasting_password("lasting secret 1"));

    Viewer v;
    connect_viewer(v, server.url(), kept);
    auto challenge = v.next_control_as<ControlMsg::Challenge>();
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->pake.size(), 2u);
    EXPECT_EQ(challenge->pake[0].kind, protocol::PasswordKind::Session);
    EXPECT_EQ(challenge->pake[1].kind, protocol::PasswordKind::Fixed);
    v.answer_challenge(*challenge, "lasting secret 1", kept);
    auto result = v.next_control_as<ControlMsg::AuthResult>();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_TRUE(v.proof.host_proves(result->proof));
    auto hello = v.next_control_as<ControlMsg::Hello>();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->lasting);
    close_viewer(v);
  }
  // Hosting again keeps the ID.
  auto again = spawn_host_task(rt, c);
  EXPECT_EQ(ready_id(again), kept);
}

// A server with no room for another kept ID answers "register_kept" with an error: said while the
// host registers, that is only logged, and the host comes online under an ID that is not kept.
TEST_F(Hosting, AFullServersErrorWhileRegisteringIsOnlyLogged) {
  TestServer server({"--max-kept-ids", "0"});
  auto c = config(server.url());
  c.kept_id = true;
  auto host = spawn_host_task(rt, c);
  EXPECT_TRUE(ready_id(host, 30s));
  EXPECT_FALSE(host.shared()->lasting.load());
}

// Another computer or program with the same identity (a copied identity file) registers under
// this host's ID. The host shows Offline with the server's text and does not register again,
// which would take the ID back and start the two handing it to and fro; the viewer already in
// is served on.
TEST_F(Hosting, AHostWhoseIdIsTakenSaysSoAndLeavesTheIdWhereItWent) {
  TestServer server;
  auto c = config(server.url());
  c.kept_id = true;
  auto host = spawn_host_task(rt, c);
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer v;
  connect_viewer(v, server.url(), *id);
  authenticate(v, *id);
  ASSERT_TRUE(eventually([&] { return host.status().controlled; }));

  auto other = run([&] { return connect_signalling(server.url()); });
  ASSERT_TRUE(other);
  const auto identity = protocol::kept_identity();
  other->outgoing.send(ClientMsg::RegisterKept{identity.id, identity.secret});
  EXPECT_EQ(receive_within(other->incoming, 15s), ServerMsg(ServerMsg::Registered{*id}));
  const ServerLinkState taken = ServerLinkState::Offline{
      "This computer's ID was taken by another computer or program that came online with the same "
      "identity: connections to the ID now reach it instead of this computer.",
      false};
  EXPECT_TRUE(eventually([&] { return host.status().link == taken; })) << debug_text(host.status().link);

  EXPECT_TRUE(host.status().controlled);
  host.send_chat("still here");
  const auto chat = v.next_control_as<ControlMsg::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "still here");
  close_viewer(v);

  // Well past the host's pause before it registers again: had it done so, the server would have
  // told the other that the ID went back.
  EXPECT_EQ(receive_within(other->incoming, 8s), std::nullopt);
  EXPECT_EQ(host.status().link, taken);
}

// A server that leaves "register_kept" unanswered still gets the host online, under a new ID
// and without the lasting password, once the host has waited 5 s for the answer.
TEST_F(Hosting, KeptIdFallsBackToANewIdWhenTheServerDoesNotAnswer) {
  TestServer server({"--no-kept-ids"});
  auto c = config(server.url());
  c.kept_id = true;
  auto host = spawn_host_task(rt, c);
  const auto asked = std::chrono::steady_clock::now();
  auto id = ready_id(host, 30s);
  ASSERT_TRUE(id);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  EXPECT_FALSE(host.shared()->lasting.load());
}

TEST_F(Hosting, ASecondViewerIsTurnedAway) {
  TestServer server;
  auto host = spawn_host_task(rt, config(server.url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer first;
  connect_viewer(first, server.url(), *id);
  ASSERT_TRUE(first.next_control_as<ControlMsg::Challenge>());

  Viewer second;
  auto linked = run([&] { return connect_signalling(server.url()); });
  ASSERT_TRUE(linked);
  second.link = std::move(*linked);
  second.link.outgoing.send(ClientMsg::Connect{*id});
  auto connecting = second.next_server_msg();
  ASSERT_TRUE(connecting && std::holds_alternative<ServerMsg::Connecting>(*connecting));
  EXPECT_TRUE(second.host_left()) << "the host did not send bye to the second viewer";

  // The first session goes on.
  first.send(ControlMsg::AuthResponse{"0000"});
  auto result = first.next_control_as<ControlMsg::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  close_viewer(first);
}

// A viewer still proving its password when the server goes away cannot be let in: its session
// ends (the viewer gives up too without the server), so the host takes the next viewer once the
// server is back. A viewer already in goes on; see the end-to-end tests.
TEST_F(Hosting, ReconnectsAfterTheServerRestarts) {
  auto server = std::make_unique<TestServer>();
  const int port = server->port;
  auto host = spawn_host_task(rt, config(server->url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  Viewer early;
  connect_viewer(early, server->url(), *id);
  ASSERT_TRUE(early.next_control_as<ControlMsg::Challenge>());
  server.reset();
  EXPECT_TRUE(eventually([&] {
    return host.status().link == ServerLinkState{ServerLinkState::Offline{"Lost connection to the server"}};
  }));
  close_viewer(early);
  server = std::make_unique<TestServer>(std::vector<std::string>{"--port", std::to_string(port)});
  id = ready_id(host, 30s);
  ASSERT_TRUE(id);
  // Were the first session still waiting for its proof, this viewer would be turned away.
  Viewer next;
  connect_viewer(next, server->url(), *id);
  authenticate(next, *id);
  close_viewer(next);
}

// "End session" goes straight to the session, not through the server link: while the host is
// between links the person here can still end a session whose viewer is in. The viewer says who
// ended it, its picture stops, and this computer is no longer controlled.
TEST_F(Hosting, EndSessionWhileTheServerIsAwayEndsTheSession) {
  core::NO_SOUND_PLAYBACK = true;
  auto server = std::make_unique<TestServer>();
  auto host = spawn_host_task(rt, config(server->url()));
  auto id = ready_id(host);
  ASSERT_TRUE(id);
  ViewerOptions options;
  options.save_dir = save_dir.path();
  options.no_clipboard = true;
  options.local_addresses = {"127.0.0.1"};
  const auto viewer = spawn_viewer_session(rt, server->url(), *id, one_time_password, options, [] {});
  const auto state = [&] {
    auto lock = viewer.shared->lock();
    return viewer.shared->state;
  };
  const auto pictures = [&] {
    auto lock = viewer.shared->lock();
    return viewer.shared->frame_seq;
  };
  ASSERT_TRUE(eventually([&] { return state().is_connected() && pictures() > 0; }, 45s)) << describe(state());
  ASSERT_TRUE(eventually([&] { return host.status().controlled; }));

  server.reset();
  ASSERT_TRUE(eventually([&] {
    return host.status().link == ServerLinkState{ServerLinkState::Offline{"Lost connection to the server"}};
  }));
  // Still served: the test picture comes at least once a second.
  const auto before = pictures();
  ASSERT_TRUE(eventually([&] { return pictures() >= before + 2; })) << describe(state());
  EXPECT_TRUE(host.status().controlled);

  host.end_session();
  const SessionState ended =
      SessionState::Ended{std::string(ended_by_host_user_text), EndReason::EndedByHostUser};
  EXPECT_TRUE(eventually([&] { return state() == ended; }, 15s)) << describe(state());
  EXPECT_FALSE(host.status().controlled);
  const auto at_end = pictures();
  std::this_thread::sleep_for(1500ms);  // longer than the test picture's slowest pace
  EXPECT_EQ(pictures(), at_end) << "pictures went on after the session ended";
  EXPECT_FALSE(host.status().controlled);
}

// A server that gives an ID other than nine ASCII digits is at fault: the host does not take it
// (never Ready, nothing kept as its ID), says so while offline, and registers again on a new link.
// What the server says is logged as one line, its control characters escaped.
TEST_F(Hosting, AnIdThatIsNotNineDigitsIsRefusedAndTheHostTriesAgain) {
  LogCapture log;
  const std::string server_error = "busy\nREADY id=999999999 \x1b[2J\0end"s;
  const std::vector<std::string> bad_ids = {
      "12345678\n9",
      "123456789\xe2\x80\x8e",  // a left-to-right mark after nine digits
      "\xe2\x80\x8f"
      "123456789",  // a right-to-left mark before them
      std::string("12345678\0", 9),
      "12345",
      "1234567890",
      "abcdefghi",
      " 12345678",
      "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef"
      "\xbc\x99",  // full-width digits
      "",
  };
  const ServerLinkState refused =
      ServerLinkState::Offline{"The server gave this computer an ID that is not valid."};

  // Every host at once, each with a server of its own that answers every "register_kept" with an
  // error and the bad ID; the hosts keep their ID in one file.
  struct Case {
    std::string id;
    std::unique_ptr<FakeServer> server;
    std::optional<HostHandle> host;
    std::vector<ServerLinkState> seen;
    int registers = 0;  // one a link: the host sends it first on each
  };
  ChildProcess::Options quiet;
  quiet.quiet_stderr = true;
  std::vector<Case> cases(bad_ids.size());
  for (std::size_t i = 0; i < bad_ids.size(); ++i) {
    cases[i].id = bad_ids[i];
    cases[i].server = std::make_unique<FakeServer>(
        std::vector<FakeServer::Answer>{
            {"register_kept", nlohmann::json{{"type", "error"}, {"message", server_error}}.dump()},
            {"register_kept", nlohmann::json{{"type", "registered"}, {"id", bad_ids[i]}}.dump()}},
        quiet);
    auto c = config(cases[i].server->url());
    c.kept_id = true;
    cases[i].host.emplace(spawn_host_task(rt, c));
  }
  // Until each host has registered on a second link; every state on the way is noted.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = true;
    for (auto& c : cases) {
      auto link = c.host->status().link;
      if (c.seen.empty() || !(c.seen.back() == link)) c.seen.push_back(std::move(link));
      while (auto got = c.server->next_received(10ms)) {
        const auto msg = nlohmann::json::parse(*got, nullptr, false);
        if (msg.is_object() && msg.value("type", "") == "register_kept") ++c.registers;
      }
      all = all && c.registers >= 2;
    }
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(core::quoted(c.id));
    EXPECT_GE(c.registers, 2) << "the host did not register again";
    std::string seen;
    for (const auto& link : c.seen) seen += debug_text(link) + " ";
    EXPECT_GE(std::count(c.seen.begin(), c.seen.end(), refused), 1) << seen;
    EXPECT_EQ(std::count_if(c.seen.begin(), c.seen.end(),
                            [](const auto& l) { return std::holds_alternative<ServerLinkState::Ready>(l); }),
              0)
        << seen;
    EXPECT_FALSE(c.host->shared()->lasting.load());
  }
  EXPECT_EQ(protocol::kept_identity().id, std::nullopt) << "a bad ID was kept";
  const auto text = log.text();
  EXPECT_GE(log.count("server: busy\\nREADY id=999999999 \\u{1b}[2J\\0end\n"), cases.size()) << text;
  EXPECT_GE(log.count("the server gave an ID that is not valid: \"12345678\\n9\""), 1u) << text;
  EXPECT_EQ(text.find("\nREADY"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(Hosting, AnUnreachableServerShowsOfflineAndIsRetried) {
  const int port = free_tcp_port();
  auto host = spawn_host_task(rt, config("ws://127.0.0.1:" + std::to_string(port)));
  std::string reason;
  EXPECT_TRUE(eventually([&] {
    auto link = host.status().link;
    auto* offline = std::get_if<ServerLinkState::Offline>(&link);
    if (offline) reason = offline->reason;
    return offline != nullptr;
  }));
  EXPECT_EQ(reason, "Cannot reach the server: connection refused or unreachable");
  TestServer server({"--port", std::to_string(port)});
  EXPECT_TRUE(ready_id(host, 30s));
}

}  // namespace
