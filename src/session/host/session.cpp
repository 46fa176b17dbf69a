#include "session/host/session.hpp"

#include "core/deferred_on.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/switches.hpp"
#include "media/capture.hpp"
#include "media/clipboard.hpp"
#include "media/input.hpp"
#include "media/macinject.hpp"
#include "media/receive_files.hpp"
#include "platform/system.hpp"
#include "protocol/identity.hpp"
#include "protocol/ids.hpp"
#include "session/files_channel.hpp"
#include "session/host/auth.hpp"
#include "session/host/pipelines.hpp"
#include "session/peer/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

namespace tovanel::session {

namespace asio = boost::asio;
using core::Error;
using core::Status;
using protocol::ControlMsg;

namespace {

auto log() {
  static auto l = core::logger("tovanel::host");
  return l;
}

// What a session leaves in the shared block goes: its queues for the owner's chat, files and end
// request, and the controlled status, which takes the banner away.
void leave_shared_block(const SessionStart& start) {
  start.shared->end_queue.clear(start.serial);
  start.shared->chat_queue.clear(start.serial);
  start.shared->file_queue.clear(start.serial);
  start.shared->status.end_session(start.serial);
}

constexpr std::string_view viewer_control_notice =
    "This Mac has not allowed control yet, so clicks and typing do nothing. The person at this Mac can turn "
    "it on "
    "in Tovanel Remote Desktop: Settings \xe2\x86\x92 Access this computer any time \xe2\x86\x92 Click and "
    "type (or "
    "System Settings \xe2\x86\x92 Privacy & Security \xe2\x86\x92 Accessibility).";

constexpr std::string_view login_screen_notice =
    "This Mac restarted and is at its login screen. macOS does not accept remote clicks or typing there "
    "until "
    "someone logs in on the Mac itself once. To avoid this after every restart, turn on automatic login on "
    "that Mac "
    "(Tovanel Remote Desktop: Settings \xe2\x86\x92 Access this computer any time \xe2\x86\x92 Starts "
    "without "
    "anyone at it).";

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The end of a session: none while it goes on; a success for a quiet end, an error otherwise.
using Outcome = std::optional<Status>;
const Outcome go_on = std::nullopt;
Outcome quiet_end() {
  return Status();
}
Outcome end_with(std::string text) {
  return Status(Error(std::move(text)));
}

class HostSession {
 public:
  HostSession(core::Runtime& runtime, SessionStart& start, Peer& peer)
      : runtime_(runtime), start_(start), config_(*start.config), peer_(peer) {}

  ~HostSession() {
    // Letting go: the media threads stop, and the queues handed out close with our senders.
    stop_media();
    // Only when the session task itself is torn down without ending; they end on their own.
    for (auto& t : media_threads_)
      if (t.joinable()) t.detach();
  }

  // The media threads, for joining once the session has let go of them.
  std::vector<std::thread> take_media_threads() { return std::move(media_threads_); }

  asio::awaitable<Status> run() {
    if (auto s = co_await set_up(); !s) co_return s;
    for (;;) {
      if (auto end = co_await wait_once()) co_return std::move(*end);
    }
  }

 private:
  asio::awaitable<Status> set_up() {
    auto& pc = *peer_.pc;
    auto video = pc.add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"});
    if (!video) co_return std::move(video).error();
    video_ = *video;
    auto audio = pc.add_track({MediaKind::Audio, "tovanel-screen", "tovanel-screen-audio"});
    if (!audio) co_return std::move(audio).error();
    audio_ = *audio;

    auto control = pc.create_data_channel("control");
    if (!control) co_return std::move(control).error();
    control_ = *control;
    control_events_ = channel_messages(control_);
    auto files = pc.create_data_channel("files");
    if (!files) co_return std::move(files).error();
    files_ = *files;

    auto [file_tx, file_rx] = core::make_queue<std::filesystem::path>();
    file_tx_ = std::move(file_tx);
    asio::co_spawn(co_await asio::this_coro::executor,
                   media::receive_files_task(
                       runtime_, config_.save_dir, std::make_shared<FilesChannel>(*files, transfers_enabled_),
                       std::move(file_rx), transfers_, config_.repaint, transfers_enabled_),
                   runtime_.running().until_done());

    if (auto s = co_await pc.create_offer(); !s) co_return s;
    auto offer = co_await create_local_description(peer_);
    if (!offer) co_return std::move(offer).error();
    own_offer_ = std::move(*offer);
    start_.outgoing.send(protocol::ClientMsg::Signal{start_.id, protocol::SignalPayload::Offer{own_offer_}});
    log()->debug("offer sent");

    std::tie(chat_tx_, chat_rx_) = core::make_queue<std::string>();
    std::tie(clipboard_tx_, clipboard_rx_) = core::make_queue<std::string>();
    std::tie(notice_tx_, notice_rx_) = core::make_queue<std::string>();
    std::tie(end_tx_, end_rx_) = core::make_queue<EndRequest>();
    nonce_ = random_hex_nonce();
    if (config_.kept_id)
      lasting_secret_ = co_await runtime_.run_blocking([] { return protocol::lasting_secret(); });
    deadline_.expires_after(auth_time_limit);
    co_return Status();
  }

  // Waits for whichever source is ready first and handles everything that arrived. Every
  // source's result is looked at, also of those that lost the race, so nothing is dropped.
  asio::awaitable<Outcome> wait_once() {
    if (authenticated_) deadline_.expires_at(asio::steady_timer::time_point::max());
    const auto ex = co_await asio::this_coro::executor;
    auto [order, end_ec, end_request, sig_ec, sig, peer_ec, peer_ev, ctl_ec, ctl_ev, notice_ec, notice,
          clip_ec, clip, chat_ec, chat, deadline_ec] =
        co_await asio::experimental::make_parallel_group(
            end_rx_.async_receive(core::deferred_on(ex)), start_.signals.async_receive(core::deferred_on(ex)),
            peer_.events.async_receive(core::deferred_on(ex)),
            control_events_.async_receive(core::deferred_on(ex)),
            notice_rx_.async_receive(core::deferred_on(ex)),
            clipboard_rx_.async_receive(core::deferred_on(ex)), chat_rx_.async_receive(core::deferred_on(ex)),
            deadline_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;

    // First: the handle asks for it just before it lets go of hosting (the window closing), which
    // closes the signal queue too, and the viewer must still hear why.
    if (!end_ec && end_request) co_return co_await end_here();
    if (!sig_ec) {
      if (auto end = co_await on_signal(std::move(sig))) co_return end;
    }
    if (!peer_ec) {
      if (!peer_ev) co_return quiet_end();
      if (auto* state = std::get_if<ConnectionState>(&*peer_ev)) {
        if (*state == ConnectionState::Failed) {
          if (auto why = peer_.pc->certificate_refusal())
            co_return end_with("the viewer's DTLS certificate is refused: " + *why);
          if (auto label = peer_.pc->overrun())
            co_return end_with("the viewer sent more on the \"" + *label + "\" channel than was read");
          if (peer_.pc->went_silent()) co_return end_with("the connection to the viewer was lost");
          co_return end_with("connection to viewer failed");
        }
        if (*state == ConnectionState::Closed) co_return quiet_end();
      } else if (auto* channel = std::get_if<DataChannelPtr>(&*peer_ev)) {
        // The host opens both channels itself and reads no channel of the viewer's.
        (*channel)->close();
      }
    }
    if (!ctl_ec) {
      if (auto end = co_await on_control_event(std::move(ctl_ev))) co_return end;
    }
    if (!notice_ec && notice) {
      const ControlMsg msg = ControlMsg::Notice{std::move(*notice)};
      if (auto s = co_await send(msg); !s) co_return s;
    }
    if (!clip_ec && clip) {
      auto text = protocol::write_control(ControlMsg::Clipboard{std::move(*clip)});
      if (text.size() <= max_clipboard_message_bytes) {
        if (auto s = control_->send_text(text); !s) co_return s;
      }
    }
    if (!chat_ec && chat) {
      const ControlMsg msg = ControlMsg::Chat{*chat};
      if (auto s = co_await send(msg); !s) co_return s;
      shared().status.push_own_chat(start_.serial, std::move(*chat));
    }
    if (!deadline_ec && !authenticated_) co_return end_with("viewer did not authenticate in time");
    co_return go_on;
  }

  asio::awaitable<Outcome> on_signal(std::optional<protocol::SignalPayload> payload) {
    if (!payload) co_return quiet_end();
    if (auto* answer = std::get_if<protocol::SignalPayload::Answer>(&*payload)) {
      if (auto s = co_await apply_remote_description(peer_, answer->sdp); !s) co_return s;
      log()->debug("answer applied");
      answer_ = answer->sdp;
    }
    co_return go_on;
  }

  // "End session" by the person here: the picture, the sound and the files stop and the banner
  // goes before anything is waited for; then the viewer is told, so that it does not come back
  // by itself.
  asio::awaitable<Outcome> end_here() {
    log()->info("ending the session at this computer's request");
    stop_media();
    if (files_) files_->close();
    leave_shared_block(start_);
    co_await tell_viewer_ended_here();
    co_return quiet_end();
  }

  // Nothing of the picture or the sound leaves from now on; the media threads end within a wait.
  void stop_media() {
    flags_.stop->store(true);
    if (video_) video_->stop();
    if (audio_) audio_->stop();
  }

  // The connection stays up until the viewer has left, which it does as soon as it has read the
  // word, for at most a moment: closing at once could lose the word on its way, and a viewer that
  // does not know the word stays until the connection closes under it.
  asio::awaitable<void> tell_viewer_ended_here() {
    if (!control_->send_text(protocol::ended_by_user_message)) co_return;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, viewer_leave_limit);
    for (;;) {
      auto [order, ctl_ec, event, limit_ec] =
          co_await asio::experimental::make_parallel_group(
              control_events_.async_receive(core::deferred_on(ex)), limit.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!limit_ec || ctl_ec) co_return;
      if (!event || event->kind == ChannelEvent::Kind::Close) co_return;
    }
  }

  asio::awaitable<Outcome> on_control_event(std::optional<ChannelEvent> event) {
    if (!event || event->kind == ChannelEvent::Kind::Close) co_return quiet_end();
    if (event->kind == ChannelEvent::Kind::Open) co_return co_await on_control_open();
    if (event->kind != ChannelEvent::Kind::Message) co_return go_on;
    auto msg = parse_control(event->data);
    if (!msg) co_return go_on;
    if (!authenticated_) co_return co_await on_message_before_auth(std::move(*msg));
    co_return co_await on_message_after_auth(std::move(*msg));
  }

  asio::awaitable<Outcome> on_control_open() {
    log()->debug("control channel open");
    if (authenticated_) co_return go_on;
    if (auto minutes = lock_minutes(); minutes > 0) {
      const ControlMsg msg = ControlMsg::AuthResult{false, minutes, {}};
      if (auto s = co_await send(msg); !s) co_return s;
      co_await pause(refusal_pause);
      co_return end_with("too many wrong passwords recently; refusing for " + std::to_string(minutes) +
                         " min");
    }
    const ControlMsg challenge = start_challenge(config_.password, lasting_secret_, pending_, nonce_);
    if (auto s = co_await send(challenge); !s) co_return s;
    co_return go_on;
  }

  asio::awaitable<Outcome> on_message_before_auth(ControlMsg msg) {
    Verdict verdict;
    if (auto* pake = std::get_if<ControlMsg::AuthPake>(&msg)) {
      verdict =
          verify_pake_replies(std::exchange(pending_, std::nullopt), pake->replies, own_offer_, answer_);
    } else if (!std::holds_alternative<ControlMsg::AuthResponse>(msg)) {
      co_return go_on;
    }
    // The older one-shot proof counts as a wrong password: it is not bound to the two
    // certificates, so a relay could pass it on, and it gives the viewer nothing to check this
    // host by. No viewer of ours sends it.
    if (verdict.kind != AuthKind::Wrong) {
      log()->info("password accepted ({})", auth_kind_log_name(verdict.kind));
      authenticated_ = true;
      // From here the viewer is in: the session goes on without the server, and the person here
      // can end it (closing the window, say) before the viewer has even read the answer.
      start_.authenticated->store(true);
      shared().end_queue.fill(start_.serial, end_tx_);
      const ControlMsg accepted = ControlMsg::AuthResult{true, 0, std::move(verdict.host_proof)};
      if (auto s = co_await send(accepted); !s) co_return s;
      co_return co_await after_authentication();
    }
    ++wrong_count_;
    record_wrong_password();
    auto minutes = lock_minutes();
    const ControlMsg refused = ControlMsg::AuthResult{false, minutes, {}};
    if (auto s = co_await send(refused); !s) co_return s;
    if (wrong_count_ < max_proofs_per_session && minutes == 0) {
      const ControlMsg challenge = start_challenge(config_.password, lasting_secret_, pending_, nonce_);
      if (auto s = co_await send(challenge); !s) co_return s;
      co_return go_on;
    }
    co_await pause(refusal_pause);
    co_return end_with("too many wrong passwords");
  }

  asio::awaitable<Outcome> after_authentication() {
    const auto serial = start_.serial;
    const ControlMsg hello = ControlMsg::Hello{config_.name->get(), std::string(platform::SYSTEM_WORD),
                                               shared().lasting.load(), !config_.test_pattern};
    if (auto s = co_await send(hello); !s) co_return s;
    log()->info("viewer authenticated; sharing screen");

    shared().chat_queue.fill(serial, chat_tx_);
    shared().show_transfers(transfers_);
    shared().file_queue.fill(serial, file_tx_);
    transfers_enabled_->store(true);

    auto clipboard = media::spawn_clipboard_thread(config_.no_clipboard, clipboard_tx_);
    if (!clipboard) co_return std::move(clipboard).error();
    clipboard_thread_ = std::move(*clipboard);
    shared().status.begin_session(serial);

    // The picture is on its way before the slower steps below (the input thread, the control
    // check, the display list); what goes out on "control" keeps its order.
    if (video_->payload_type() == 0) co_return end_with("no video codec negotiated");
    if (video_->ssrc() == 0) co_return end_with("video track has no SSRC");
    media_threads_.push_back(spawn_encode_thread(
        runtime_, EncodeStart{start_.config, start_.shared, serial, video_, flags_, notice_tx_}));

    auto input = media::spawn_input_thread(config_.log_input);
    if (!input) co_return std::move(input).error();
    input_ = std::move(*input);
    if (!config_.log_input && !core::LOGIN_WINDOW_AGENT.load() && !co_await control_allowed()) {
      notice_tx_.send(std::string(viewer_control_notice));
      shared().status.set_control_notice(serial);
    }

    if (!config_.test_pattern) {
      displays_ = co_await runtime_.run_blocking([] { return media::list_displays(); });
      if (displays_.size() >= 2) {
        auto primary =
            std::find_if(displays_.begin(), displays_.end(), [](const auto& d) { return d.primary; });
        auto current =
            primary == displays_.end() ? 0u : static_cast<std::uint32_t>(primary - displays_.begin());
        const ControlMsg msg = ControlMsg::Displays{displays_, current};
        if (auto s = co_await send(msg); !s) co_return s;
      }
    }

    // Without a negotiated codec or an SSRC the session goes on without sound.
    if (audio_->payload_type() != 0 && audio_->ssrc() != 0) {
      media_threads_.push_back(spawn_sound_thread(runtime_, config_.test_pattern, audio_, flags_.stop));
    }
    co_return go_on;
  }

  // Whether this computer lets us post input. X11 asks its clients for no permission, so the
  // honest answer is whether the XTEST extension can be used on our display.
  asio::awaitable<bool> control_allowed() {
    co_return co_await runtime_.run_blocking(
        [] { return platform::create_input_injector(platform::InjectorSettings{false}).ok(); });
  }

  asio::awaitable<Outcome> on_message_after_auth(ControlMsg msg) {
    if (auto* input = std::get_if<ControlMsg::Input>(&msg)) {
      media::send_input(input_, std::move(input->event));
      if (core::LOGIN_WINDOW_AGENT.load() && media::LOGIN_INPUT_REFUSED.load() && !login_notice_sent_) {
        login_notice_sent_ = true;
        notice_tx_.send(std::string(login_screen_notice));
      }
    } else if (std::holds_alternative<ControlMsg::RequestKeyframe>(msg)) {
      log()->debug("viewer asked for a key frame");
      flags_.keyframe->store(true);
    } else if (auto* select = std::get_if<ControlMsg::SelectDisplay>(&msg)) {
      if (select->index < displays_.size()) {
        log()->info("viewer switched to screen {}", select->index + 1);
        flags_.display_choice->store(select->index);
        flags_.keyframe->store(true);
        const ControlMsg msg = ControlMsg::Displays{displays_, select->index};
        if (auto s = co_await send(msg); !s) co_return s;
      }
    } else if (auto* hello = std::get_if<ControlMsg::Hello>(&msg)) {
      shared().status.set_peer_name(start_.serial, protocol::clean_name(hello->name));
    } else if (auto* chat = std::get_if<ControlMsg::Chat>(&msg)) {
      if (auto text = media::clean_chat_text(chat->text))
        shared().status.push_chat(start_.serial, std::move(*text));
    } else if (auto* clipboard = std::get_if<ControlMsg::Clipboard>(&msg)) {
      media::deliver_remote_clipboard(clipboard_thread_, std::move(clipboard->text));
    }
    co_return go_on;
  }

  // Callers name the message first: GCC 12 destroys temporaries that live across a co_await twice.
  asio::awaitable<Status> send(const ControlMsg& msg) { co_return co_await send_control(*control_, msg); }

  HostShared& shared() { return *start_.shared; }

  core::Runtime& runtime_;
  SessionStart& start_;
  const HostConfig& config_;
  Peer& peer_;

  LocalTrackPtr video_;
  LocalTrackPtr audio_;
  DataChannelPtr control_;
  DataChannelPtr files_;
  core::Receiver<ChannelEvent> control_events_;
  media::TransfersEnabled transfers_enabled_ = media::make_transfers_enabled();
  std::shared_ptr<media::TransferProgress> transfers_ = std::make_shared<media::TransferProgress>();
  core::Sender<std::filesystem::path> file_tx_;
  std::string own_offer_;
  std::string answer_;
  MediaFlags flags_;
  std::vector<std::thread> media_threads_;
  std::vector<protocol::DisplayInfo> displays_;
  std::string nonce_;
  std::optional<protocol::HostPake> pending_;
  std::optional<std::string> lasting_secret_;
  std::uint32_t wrong_count_ = 0;
  bool authenticated_ = false;
  bool login_notice_sent_ = false;
  // Dropped when the session ends, which lets the input and clipboard threads end.
  media::InputSender input_;
  std::optional<media::ClipboardSender> clipboard_thread_;
  // The session keeps a sender of each of its queues until it ends, so they stay open (and
  // quiet until authentication, when the other senders are handed out).
  core::Sender<std::string> chat_tx_;
  core::Receiver<std::string> chat_rx_;
  core::Sender<std::string> clipboard_tx_;
  core::Receiver<std::string> clipboard_rx_;
  core::Sender<std::string> notice_tx_;
  core::Receiver<std::string> notice_rx_;
  core::Sender<EndRequest> end_tx_;
  core::Receiver<EndRequest> end_rx_;
  asio::steady_timer deadline_{runtime_.io()};
};

}  // namespace

asio::awaitable<void> handle_incoming_connection(core::Runtime& runtime, SessionStart start) {
  log()->info("incoming connection");
  auto options = PeerOptions::defaults();
  if (!start.config->local_addresses.empty()) options.bind_addresses = start.config->local_addresses;
  auto peer = create_peer_connection(start.ice_servers, options);
  if (!peer) {
    log()->warn("could not start session: {}", peer.error().to_string());
  } else {
    Status result;
    std::vector<std::thread> media_threads;
    {
      HostSession session(runtime, start, *peer);
      result = co_await session.run();
      media_threads = session.take_media_threads();
    }
    leave_shared_block(start);
    // The session has set their stop flag; they notice within one wait of theirs.
    auto join = [&media_threads] {
      for (auto& t : media_threads)
        if (t.joinable()) t.join();
    };
    co_await runtime.run_blocking(join);
    if (result) {
      log()->info("session ended");
    } else {
      log()->warn("session ended: {}", result.error().to_string());
    }
    co_await peer->pc->close();
  }
  // A session's pictures and encoder are large; the next session starts from the same size.
  co_await runtime.run_blocking(core::return_free_memory);
  start.outgoing.send(protocol::ClientMsg::Bye{start.id});
}

}  // namespace tovanel::session
