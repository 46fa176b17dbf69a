// tovanel-test-peer: the viewer side of the peer-connection tests, in a process of its own.
//
//   tovanel-test-peer --server URL --id ID [--save-dir DIR [--send PATH]]
//
// Connects through the signalling server, answers the host's offer and then reports on standard
// output, one line each: "answered", "state <state>", "channel <label>", "control <json>" for
// every control message, "files <messages> <bytes> <hash>" when the host's "done" text arrives
// on "files", "video-au <packets> <payload bytes>" for every access unit, "audio <hex payload>"
// for the first three Opus packets, "peer-left". It answers a chat message with the same text
// plus " back", echoes every binary "files" message (with back-pressure) followed by "done",
// and asks for a key frame (RTCP PLI) after the first access unit. TOVANEL_FORCE_RELAY applies.
//
// With --save-dir it runs the session's file transfer on "files" instead of the echo: the
// receiving task saves the host's files into DIR (transfers enabled from the start), the file
// given by --send goes to the host once the channel is open, and every new or changed row of
// the progress list is reported as "row <id> <in|out> <size> <done> <state>".

#include "core/runtime.hpp"
#include "core/wake.hpp"
#include "media/receive_files.hpp"
#include "session/files_channel.hpp"
#include "session/peer/peer.hpp"
#include "session/peer/rtp.hpp"
#include "session/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

using namespace tovanel;
using namespace tovanel::session;
namespace asio = boost::asio;
using protocol::ControlMsg;
using protocol::ServerMsg;
using namespace std::chrono_literals;

namespace {

struct TransferMode {
  std::string save_dir;  // empty: echo "files" instead
  std::string send;      // a file to send to the host, or empty
};

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

asio::awaitable<void> serve_control(DataChannelPtr ch) {
  auto events = channel_messages(ch);
  while (auto ev = co_await events.receive()) {
    if (ev->kind != ChannelEvent::Kind::Message) continue;
    say("control " + std::string(ev->data.begin(), ev->data.end()));
    auto msg = parse_control(ev->data);
    if (msg && std::holds_alternative<ControlMsg::Chat>(*msg)) {
      // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
      ControlMsg reply = ControlMsg::Chat{std::get<ControlMsg::Chat>(*msg).text + " back"};
      auto st = co_await send_control(*ch, reply);
      if (!st) say("send-error " + st.error().to_string());
    }
  }
}

asio::awaitable<void> serve_files(DataChannelPtr ch) {
  auto events = channel_messages(ch);
  std::uint64_t count = 0, bytes = 0, hash = 1469598103934665603ull;
  while (auto ev = co_await events.receive()) {
    if (ev->kind != ChannelEvent::Kind::Message) continue;
    if (ev->text) {
      say("files " + std::to_string(count) + " " + std::to_string(bytes) + " " + std::to_string(hash));
      (void)ch->send_text("done");
      continue;
    }
    ++count;
    bytes += ev->data.size();
    hash = fnv(hash, ev->data);
    if (!co_await ch->wait_writable()) break;
    if (auto st = ch->send_binary(ev->data); !st) say("send-error " + st.error().to_string());
  }
}

std::string describe_row(const media::TransferEntry& e) {
  return "row " + std::to_string(e.id) + (e.incoming ? " in " : " out ") + std::to_string(e.size) + " " +
         std::to_string(e.done) + " " + media::describe(e.state);
}

asio::awaitable<void> serve_transfers(core::Runtime& rt, DataChannelPtr ch, TransferMode mode) {
  auto ex = co_await asio::this_coro::executor;
  auto progress = std::make_shared<media::TransferProgress>();
  auto enabled = media::make_transfers_enabled();
  enabled->store(true);
  auto [paths, outgoing] = core::make_queue<std::filesystem::path>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto on_end = [ended](std::exception_ptr) { ended->store(true); };
  // Every argument of the coroutine has its parameter's own type: GCC 12 mishandles a converted
  // temporary passed by value to a coroutine.
  std::filesystem::path save_dir = mode.save_dir;
  std::shared_ptr<media::MessageChannel> channel = std::make_shared<FilesChannel>(ch, enabled);
  media::Repaint repaint;
  asio::co_spawn(ex,
                 media::receive_files_task(rt, std::move(save_dir), std::move(channel), std::move(outgoing),
                                           progress, std::move(repaint), enabled),
                 std::move(on_end));
  asio::steady_timer timer(ex);
  // The sending task sends as soon as it has a path, and a send before the channel is open fails.
  while (!ch->is_open() && !ended->load()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!mode.send.empty()) paths.send(mode.send);
  std::vector<media::TransferEntry> shown;
  for (bool last = false; !last;) {
    last = ended->load();
    auto rows = progress->snapshot();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (i >= shown.size() || !(rows[i] == shown[i])) say(describe_row(rows[i]));
    shown = std::move(rows);
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> serve_track(RemoteTrackPtr track) {
  auto packets = track->take_packets();
  std::size_t in_au = 0, au_bytes = 0, audio_seen = 0;
  bool asked = false;
  while (auto p = co_await packets.receive()) {
    auto rtp = parse_rtp(*p);
    if (!rtp) continue;
    if (track->kind() == MediaKind::Audio) {
      if (audio_seen++ < 3) {
        std::string hex;
        for (auto b : rtp->payload) {
          char buf[3];
          std::snprintf(buf, sizeof buf, "%02x", b);
          hex += buf;
        }
        say("audio " + std::to_string(rtp->payload_type) + " " + hex);
      }
      continue;
    }
    ++in_au;
    au_bytes += rtp->payload.size();
    if (rtp->marker) {
      say("video-au " + std::to_string(rtp->payload_type) + " " + std::to_string(in_au) + " " +
          std::to_string(au_bytes));
      in_au = au_bytes = 0;
      if (!asked) {
        asked = true;
        track->request_keyframe();
      }
    }
  }
}

asio::awaitable<int> run(core::Runtime& rt, std::string server, std::string id, TransferMode mode) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto link = co_await connect_signalling(server);
  if (!link) {
    say("error " + link.error().to_string());
    co_return 1;
  }
  link->outgoing.send(protocol::ClientMsg::Connect{id});
  auto first = co_await link->incoming.receive();
  if (!first || !std::holds_alternative<ServerMsg::Connecting>(*first)) {
    say("error no connecting");
    co_return 1;
  }
  auto connecting = std::get<ServerMsg::Connecting>(*first);
  auto options = PeerOptions::defaults();
  options.bind_addresses = {"127.0.0.1"};
  auto peer = create_peer_connection(connecting.ice_servers, options);
  if (!peer) {
    say("error " + peer.error().to_string());
    co_return 1;
  }
  if (auto st = peer->pc->add_receive_transceiver(MediaKind::Video); !st)
    say("error " + st.error().to_string());
  for (;;) {
    auto next = co_await (link->incoming.receive() || peer->events.receive());
    if (next.index() == 0) {
      auto msg = std::get<0>(std::move(next));
      if (!msg || std::holds_alternative<ServerMsg::PeerLeft>(*msg)) {
        say("peer-left");
        break;
      }
      auto* signal = std::get_if<ServerMsg::Signal>(&*msg);
      if (!signal || !std::holds_alternative<protocol::SignalPayload::Offer>(signal->payload)) continue;
      auto applied = co_await apply_remote_description(*peer, signal->payload.sdp());
      if (!applied) {
        say("apply-error " + applied.error().to_string());
        continue;
      }
      if (auto st = co_await peer->pc->create_answer(); !st) {
        say("error " + st.error().to_string());
        continue;
      }
      auto answer = co_await create_local_description(*peer);
      if (!answer) {
        say("error " + answer.error().to_string());
        continue;
      }
      link->outgoing.send(
          protocol::ClientMsg::Signal{connecting.session, protocol::SignalPayload::Answer{*answer}});
      say("answered");
    } else {
      auto ev = std::get<1>(std::move(next));
      if (!ev) break;
      if (auto* s = std::get_if<ConnectionState>(&*ev)) {
        say("state " + std::string(to_string(*s)));
      } else if (auto* ch = std::get_if<DataChannelPtr>(&*ev)) {
        say("channel " + (*ch)->label());
        if ((*ch)->label() == "files" && !mode.save_dir.empty())
          asio::co_spawn(ex, serve_transfers(rt, *ch, mode), asio::detached);
        else if ((*ch)->label() == "files")
          asio::co_spawn(ex, serve_files(*ch), asio::detached);
        else
          asio::co_spawn(ex, serve_control(*ch), asio::detached);
      } else if (auto* t = std::get_if<RemoteTrackPtr>(&*ev)) {
        say(std::string("track ") + ((*t)->kind() == MediaKind::Video ? "video" : "audio"));
        asio::co_spawn(ex, serve_track(*t), asio::detached);
      }
    }
  }
  co_await peer->pc->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, id;
  TransferMode mode;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    if (a == "--id") id = argv[i + 1];
    if (a == "--save-dir") mode.save_dir = argv[i + 1];
    if (a == "--send") mode.send = argv[i + 1];
  }
  if (server.empty() || id.empty()) {
    std::cerr << "usage: tovanel-test-peer --server URL --id ID [--save-dir DIR [--send PATH]]\n";
    return 2;
  }
  core::Runtime rt(2);
  return asio::co_spawn(asio::make_strand(rt.io()), run(rt, server, id, mode), asio::use_future).get();
}
