// One viewing session: connect to the signalling server, ask for the host by its ID, answer the
// host's offer, start the session's tasks as the host's channels and tracks arrive, and decide
// when and with which text the session ends.

// GCC 12 at -O2 with the sanitizers takes the empty optional that a closed queue hands to a
// waiting coroutine for uninitialized; the value is never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/viewer/viewer.hpp"

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "media/chat.hpp"
#include "media/receive_files.hpp"
#include "protocol/ids.hpp"
#include "protocol/pake.hpp"
#include "session/files_channel.hpp"
#include "session/peer/peer.hpp"
#include "session/signal.hpp"
#include "session/viewer/merge.hpp"
#include "session/viewer/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace tovanel::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::ClientMsg;
using protocol::ServerMsg;

namespace {

const auto& log() {
  static auto logger = core::logger("tovanel::viewer");
  return logger;
}

constexpr auto server_answer_limit = 10s;
constexpr auto connect_limit = 30s;
constexpr auto end_pause = 100ms;

// What the session task owns, moved in by `spawn_viewer_session`.
struct SessionInput {
  ViewerContext context;
  std::string server;
  std::string id;
  std::string password;
  core::Receiver<protocol::InputEvent> input_queue;
  core::Receiver<std::string> chat_queue;
  core::Receiver<std::string> clipboard_queue;
  core::Receiver<std::uint32_t> display_queue;
  core::Receiver<std::filesystem::path> file_queue;
  core::Sender<std::string> clipboard_sender;
  core::Receiver<char> close;
};

struct CloseFired {};
struct ServerItem {
  std::optional<ServerMsg> msg;
};
struct PeerItem {
  std::optional<PeerEvent> event;
};
struct EndItem {
  std::optional<EndResult> result;
};
struct DeadlineItem {};
using SessionEvent = std::variant<CloseFired, ServerItem, PeerItem, EndItem, DeadlineItem>;

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Fires the deadline into the session's events unless stopped first.
asio::awaitable<void> deadline_task(core::Sender<SessionEvent> out, core::WakeSignal stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, connect_limit);
  auto either = timer.async_wait(asio::use_awaitable) || stop.wait();
  auto fired = co_await std::move(either);
  if (fired.index() == 0) out.send(DeadlineItem{});
}

// The server's own words as this session's end: one line with its controls escaped, so that
// neither the window nor a terminal or log that shows it takes it for more than one text.
core::Error server_error(std::string_view message) {
  return core::Error(core::one_line(message));
}

class Session {
 public:
  explicit Session(SessionInput& in) : in_(in), merger_(*in.context.runtime) {}

  asio::awaitable<EndResult> run() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    // Awaited by name: GCC 12 destroys temporaries that live across a co_await twice.
    auto connecting_link = connect_signalling(in_.server);
    auto linked = co_await std::move(connecting_link);
    if (!linked) co_return std::move(linked).error().context("Cannot reach the server");
    link_ = std::move(*linked);
    link_.outgoing.send(ClientMsg::Connect{in_.id});

    std::optional<ServerMsg::Connecting> connecting;
    while (!connecting) {
      asio::steady_timer timer(ex, server_answer_limit);
      auto either = link_.incoming.receive() || timer.async_wait(asio::use_awaitable);
      auto got = co_await std::move(either);
      if (got.index() == 1) co_return core::Error("The server did not respond");
      auto msg = std::get<0>(std::move(got));
      if (!msg) co_return core::Error("Lost connection to the server");
      if (auto* c = std::get_if<ServerMsg::Connecting>(&*msg)) {
        connecting = std::move(*c);
      } else if (auto* e = std::get_if<ServerMsg::Error>(&*msg)) {
        co_return server_error(e->message);
      }
    }
    session_id_ = connecting->session;

    auto options = PeerOptions::defaults();
    if (!in_.context.options.local_addresses.empty())
      options.bind_addresses = in_.context.options.local_addresses;
    auto peer = create_peer_connection(connecting->ice_servers, options);
    if (!peer) co_return std::move(peer).error();
    peer_ = std::move(*peer);

    auto result = co_await run_connected(ex);
    co_await end_connected();
    co_return result;
  }

 private:
  asio::awaitable<EndResult> run_connected(const asio::any_io_executor& ex) {
    if (auto added = peer_->pc->add_receive_transceiver(MediaKind::Video); !added) co_return added.error();

    auto [end_tx, end_rx] = core::make_queue<EndResult>();
    end_tx_ = std::move(end_tx);
    auto [keyframe_tx, keyframe_rx] = core::make_queue<KeyframeRequest>();
    keyframe_tx_ = std::move(keyframe_tx);
    keyframe_rx_ = std::move(keyframe_rx);

    merger_.add(ex, std::move(in_.close), [](std::optional<char>) { return SessionEvent(CloseFired{}); });
    merger_.add(ex, std::move(link_.incoming),
                [](std::optional<ServerMsg> m) { return SessionEvent(ServerItem{std::move(m)}); });
    merger_.add(ex, std::move(peer_->events),
                [](std::optional<PeerEvent> e) { return SessionEvent(PeerItem{std::move(e)}); });
    merger_.add(ex, std::move(end_rx),
                [](std::optional<EndResult> r) { return SessionEvent(EndItem{std::move(r)}); });
    asio::co_spawn(ex, deadline_task(merger_.sender(), deadline_stop_), running().until_done());

    bool link_open = true;
    bool deadline_done = false;
    for (;;) {
      auto event = co_await merger_.next();
      if (!event) co_return std::string("Session ended");
      if (std::holds_alternative<CloseFired>(*event)) co_return std::string("Disconnected");

      if (auto* server = std::get_if<ServerItem>(&*event)) {
        if (!link_open) continue;
        if (!server->msg) {
          if (!is_connected()) co_return core::Error("Lost connection to the server");
          link_open = false;
          continue;
        }
        if (auto* signal = std::get_if<ServerMsg::Signal>(&*server->msg)) {
          if (const auto* offer = std::get_if<protocol::SignalPayload::Offer>(&signal->payload)) {
            if (auto answered = co_await answer_offer(offer->sdp); !answered) co_return answered.error();
          }
        } else if (std::holds_alternative<ServerMsg::PeerLeft>(*server->msg)) {
          if (is_connected()) co_return EndResult(std::string(remote_ended_text), EndReason::HostLeft);
          co_return std::string("The remote computer is busy or declined the connection");
        } else if (auto* error = std::get_if<ServerMsg::Error>(&*server->msg)) {
          co_return server_error(error->message);
        }
      } else if (auto* peer_item = std::get_if<PeerItem>(&*event)) {
        if (!peer_item->event) co_return std::string("Session ended");
        if (auto* state = std::get_if<ConnectionState>(&*peer_item->event)) {
          if (*state == ConnectionState::Connected) peer_connected_ = true;
          if (*state == ConnectionState::Failed) co_return failed_connection();
          if (*state == ConnectionState::Closed) co_return std::string("Session ended");
        } else if (auto* channel = std::get_if<DataChannelPtr>(&*peer_item->event)) {
          take_channel(ex, *channel);
        } else if (auto* track = std::get_if<RemoteTrackPtr>(&*peer_item->event)) {
          if ((*track)->kind() == MediaKind::Audio) {
            asio::co_spawn(ex, start_viewer_sound(in_.context, *track), running().until_done());
          } else {
            asio::co_spawn(ex, viewer_media_task(in_.context, *track, keyframe_tx_), running().until_done());
          }
        }
      } else if (auto* end = std::get_if<EndItem>(&*event)) {
        if (end->result) co_return std::move(*end->result);
      } else if (std::holds_alternative<DeadlineItem>(*event)) {
        if (deadline_done) continue;
        if (!is_connected()) co_return core::Error("Timed out connecting to the remote computer");
        deadline_done = true;
      }
    }
  }

  // Bye to the server, the peer connection closed, a short pause; the tasks started for the
  // channels and tracks end by themselves once the connection is closed.
  asio::awaitable<void> end_connected() {
    link_.outgoing.send(ClientMsg::Bye{session_id_});
    deadline_stop_.notify();
    merger_.stop();
    co_await peer_->pc->close();
    co_await pause(end_pause);
    link_.outgoing.reset();
  }

  bool is_connected() const {
    auto lock = in_.context.shared->lock();
    return in_.context.shared->state.is_connected();
  }

  // A refused certificate, or a host that sent more than this side took in, says what it means
  // to the user, whichever way the session learnt of it.
  core::Error connection_error(core::Error error) const {
    if (auto label = peer_->pc->overrun()) {
      log()->warn("the host sent more on the {} channel than was read", core::quoted(*label));
      return core::Error(std::string(overrun_text));
    }
    auto why = peer_->pc->certificate_refusal();
    if (!why) return error;
    log()->warn("the host's DTLS certificate is refused: {}", *why);
    return core::Error(std::string(unverified_host_text));
  }

  // A connection that came up and then failed without a reason of its own went silent or lost its
  // route: the host or the network between is gone, and may be back in a moment. One that never
  // came up had no route at all.
  EndResult failed_connection() const {
    if (peer_connected_ && !peer_->pc->overrun() && !peer_->pc->certificate_refusal()) {
      log()->info("the connection to the host was lost{}",
                  peer_->pc->went_silent() ? ": nothing came from it" : "");
      return EndResult(core::Error(std::string(connection_lost_text)), EndReason::ConnectionLost);
    }
    return connection_error(core::Error(std::string(no_route_text)));
  }

  asio::awaitable<core::Status> answer_offer(const std::string& offer) {
    if (auto applied = co_await apply_remote_description(*peer_, offer); !applied)
      co_return connection_error(std::move(applied).error());
    if (auto created = co_await peer_->pc->create_answer(); !created) co_return created.error();
    auto answer = co_await create_local_description(*peer_);
    if (!answer) co_return std::move(answer).error();
    binding_ = protocol::binding(offer, *answer);
    link_.outgoing.send(ClientMsg::Signal{session_id_, protocol::SignalPayload::Answer{std::move(*answer)}});
    co_return core::Status{};
  }

  // A channel after the first "files" and the first other one is read by nobody: it is closed.
  void take_channel(const asio::any_io_executor& ex, const DataChannelPtr& channel) {
    if (channel->label() == "files") {
      if (files_started_) return channel->close();
      files_started_ = true;
      const auto& c = in_.context;
      asio::co_spawn(
          ex,
          media::receive_files_task(*c.runtime, c.options.save_dir,
                                    std::make_shared<FilesChannel>(channel, c.transfers_enabled),
                                    std::move(in_.file_queue), c.transfers, c.repaint, c.transfers_enabled),
          running().until_done());
      return;
    }
    if (control_started_) return channel->close();
    control_started_ = true;
    in_.context.record(SessionState::Authenticating{});
    ControlLoopInput control{in_.context,
                             protocol::normalize_id(in_.id),
                             in_.password,
                             binding_,
                             channel,
                             std::move(in_.input_queue),
                             std::move(in_.chat_queue),
                             std::move(in_.clipboard_queue),
                             std::move(in_.display_queue),
                             std::move(in_.clipboard_sender),
                             std::move(keyframe_rx_),
                             end_tx_};
    asio::co_spawn(ex, viewer_control_loop(std::move(control)), running().until_done());
  }

  core::RunningTasks& running() { return in_.context.runtime->running(); }

  SessionInput& in_;
  SignalLink link_;
  std::string session_id_;
  std::optional<Peer> peer_;
  std::string binding_;
  Merger<SessionEvent> merger_;
  core::WakeSignal deadline_stop_;
  core::Sender<EndResult> end_tx_;
  core::Sender<KeyframeRequest> keyframe_tx_;
  core::Receiver<KeyframeRequest> keyframe_rx_;
  bool files_started_ = false;
  bool control_started_ = false;
  bool peer_connected_ = false;  // the connection came up once
};

asio::awaitable<EndResult> run_viewer_session(SessionInput& in) {
  Session session(in);
  co_return co_await session.run();
}

asio::awaitable<void> run_viewer_task(SessionInput in) {
  auto ended = co_await run_viewer_session(in);
  // Read once the connection is closed, after which no reply reaches the host.
  auto result = settle_end(std::move(ended), in.context.reply_unanswered->load());
  auto text = end_text(result);
  log()->info("viewer session over: {}", text);
  in.context.record(SessionState::Ended{std::move(text), result.reason});
}

}  // namespace

void ViewerHandle::send_input(protocol::InputEvent event) {
  input_queue.send(std::move(event));
}

void ViewerHandle::select_display(std::uint32_t index) {
  display_queue.send(index);
}

void ViewerHandle::send_chat(std::string_view text) {
  if (auto cleaned = media::clean_chat_text(text)) chat_queue.send(std::move(*cleaned));
}

void ViewerHandle::send_file(std::filesystem::path path) {
  file_queue.send(std::move(path));
}

void ViewerHandle::send_clipboard(std::string text) {
  clipboard_queue.send(std::move(text));
}

SessionState ViewerHandle::take_update() const {
  auto lock = shared->lock();
  return shared->state;
}

std::vector<media::TransferEntry> ViewerHandle::transfers() const {
  return transfers_list->snapshot();
}

ViewerHandle spawn_viewer_session(core::Runtime& runtime, std::string server, std::string id,
                                  std::string password, ViewerOptions options, Repaint repaint) {
  // Meanwhile the server is reached and the host makes its offer.
  asio::post(runtime.blocking_pool(), [] {
    preload_peer_stack();
    prepare_spare_decoder();
  });
  auto shared = std::make_shared<ViewerShared>();
  auto [input_tx, input_rx] = core::make_queue<protocol::InputEvent>();
  auto [chat_tx, chat_rx] = core::make_queue<std::string>();
  auto [clipboard_tx, clipboard_rx] = core::make_queue<std::string>();
  auto [file_tx, file_rx] = core::make_queue<std::filesystem::path>();
  auto [display_tx, display_rx] = core::make_queue<std::uint32_t>();
  auto transfers = std::make_shared<media::TransferProgress>();
  auto [close_tx, close_rx] = core::make_queue<char>();

  ViewerContext context{
      std::move(options), shared, std::move(repaint), transfers, media::make_transfers_enabled(), &runtime};
  SessionInput input{std::move(context),  std::move(server),  std::move(id),           std::move(password),
                     std::move(input_rx), std::move(chat_rx), std::move(clipboard_rx), std::move(display_rx),
                     std::move(file_rx),  clipboard_tx,       std::move(close_rx)};
  // One strand for the whole session: its waits race one branch against another (`||`), and
  // a branch's completion must never run on one thread while the winner cancels it on another.
  asio::co_spawn(asio::make_strand(runtime.io()), run_viewer_task(std::move(input)),
                 runtime.running().until_done());

  ViewerHandle handle;
  handle.shared = std::move(shared);
  handle.input_queue = std::move(input_tx);
  handle.chat_queue = std::move(chat_tx);
  handle.clipboard_queue = std::move(clipboard_tx);
  handle.file_queue = std::move(file_tx);
  handle.display_queue = std::move(display_tx);
  handle.transfers_list = std::move(transfers);
  handle.close = std::move(close_tx);
  return handle;
}

ViewerHandle ended_viewer_session(std::string end_text) {
  ViewerHandle handle;
  handle.shared = std::make_shared<ViewerShared>();
  handle.shared->state = SessionState::Ended{std::move(end_text)};
  handle.transfers_list = std::make_shared<media::TransferProgress>();
  return handle;
}

}  // namespace tovanel::session
