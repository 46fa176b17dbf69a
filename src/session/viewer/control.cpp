// The viewer's control loop: proves the password to the host, then carries hello, displays,
// notices, chat, clipboard text, input and key-frame requests over the "control" channel.

// GCC 12 at -O2 with the sanitizers takes the empty optional that a closed queue hands to a
// waiting coroutine for uninitialized; the value is never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "media/chat.hpp"
#include "media/clipboard.hpp"
#include "protocol/ids.hpp"
#include "protocol/pake.hpp"
#include "session/viewer/merge.hpp"
#include "session/viewer/tasks.hpp"
#include "session/viewer/viewer.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <variant>

namespace tovanel::session {

namespace asio = boost::asio;
using protocol::ControlMsg;

std::string lockout_text(std::uint32_t minutes) {
  return "Too many wrong passwords. The other computer accepts no attempts for " + std::to_string(minutes) +
         " min.";
}

namespace {

struct ChannelItem {
  std::optional<ChannelEvent> event;
};
struct InputItem {
  std::optional<protocol::InputEvent> event;
};
struct ChatItem {
  std::optional<std::string> text;
};
struct ClipboardItem {
  std::optional<std::string> text;
};
struct DisplayItem {
  std::optional<std::uint32_t> index;
};
struct KeyframeItem {
  bool send = false;  // false: the queue closed, or the request joined one already on its way
};
using LoopEvent = std::variant<ChannelItem, InputItem, ChatItem, ClipboardItem, DisplayItem, KeyframeItem>;

class ControlLoop {
 public:
  explicit ControlLoop(ControlLoopInput in) : in_(std::move(in)), merger_(*in_.context.runtime) {}

  asio::awaitable<EndResult> run() {
    auto ex = co_await asio::this_coro::executor;
    merger_.add(ex, channel_messages(in_.channel),
                [](std::optional<ChannelEvent> e) { return LoopEvent(ChannelItem{std::move(e)}); });
    for (;;) {
      auto event = co_await merger_.next();
      if (!event) co_return EndResult(std::string(remote_ended_text), EndReason::HostLeft);
      std::optional<EndResult> end;
      if (auto* c = std::get_if<ChannelItem>(&*event)) {
        end = co_await on_channel(c->event);
      } else if (auto* i = std::get_if<InputItem>(&*event)) {
        if (i->event) {
          ControlMsg msg = ControlMsg::Input{std::move(*i->event)};
          end = co_await send(msg);
        }
      } else if (auto* ch = std::get_if<ChatItem>(&*event)) {
        if (ch->text) end = co_await send_chat(*ch->text);
      } else if (auto* cl = std::get_if<ClipboardItem>(&*event)) {
        if (cl->text) end = send_clipboard(std::move(*cl->text));
      } else if (auto* d = std::get_if<DisplayItem>(&*event)) {
        if (d->index) {
          ControlMsg msg = ControlMsg::SelectDisplay{*d->index};
          end = co_await send(msg);
        }
      } else if (auto* k = std::get_if<KeyframeItem>(&*event)) {
        if (k->send) end = co_await send_keyframe_request();
      }
      if (end) co_return std::move(*end);
    }
  }

  void finish() {
    merger_.stop();
    clipboard_.reset();
  }

 private:
  // Sends one message; a refused send ends the loop with the channel's error. Callers name the
  // message and no awaited expression here holds a temporary: GCC 12 destroys temporaries that
  // live across a co_await twice.
  asio::awaitable<std::optional<EndResult>> send(const ControlMsg& msg) {
    auto sending = send_control(*in_.channel, msg);
    auto sent = co_await std::move(sending);
    co_return failed(sent);
  }

  static std::optional<EndResult> failed(const core::Status& status) {
    if (status) return std::nullopt;
    return EndResult(status.error());
  }

  asio::awaitable<std::optional<EndResult>> on_channel(const std::optional<ChannelEvent>& event) {
    if (!event || event->kind == ChannelEvent::Kind::Close)
      co_return EndResult(std::string(remote_ended_text), EndReason::HostLeft);
    if (event->kind != ChannelEvent::Kind::Message) co_return std::nullopt;
    auto msg = parse_control(event->data);
    if (!msg) {
      const std::string_view bytes(reinterpret_cast<const char*>(event->data.data()), event->data.size());
      // The host's own word that its user ended the session, from a host that has proved the
      // password: from any other it would stop the window's reconnect for nothing.
      if (authenticated_ && protocol::is_ended_by_user(bytes))
        co_return EndResult(std::string(ended_by_host_user_text), EndReason::EndedByHostUser);
      // A challenge this side cannot read (an offer of a kind it does not know, say) cannot be
      // answered within one guess per kind; dropping it would leave the session waiting.
      if (protocol::control_type(bytes) == "challenge") co_return refused_challenge();
      co_return std::nullopt;
    }

    if (auto* challenge = std::get_if<ControlMsg::Challenge>(&*msg))
      co_return co_await on_challenge(*challenge);
    if (auto* result = std::get_if<ControlMsg::AuthResult>(&*msg)) co_return co_await on_auth_result(*result);
    // Everything else the host says counts only once it has proved the password.
    if (!authenticated_) co_return std::nullopt;
    if (auto* hello = std::get_if<ControlMsg::Hello>(&*msg)) {
      take_hello(in_.context, *hello);
    } else if (auto* displays = std::get_if<ControlMsg::Displays>(&*msg)) {
      take_displays(in_.context, *displays);
    } else if (auto* notice = std::get_if<ControlMsg::Notice>(&*msg)) {
      take_notice(in_.context, notice->text);
    } else if (auto* chat = std::get_if<ControlMsg::Chat>(&*msg)) {
      if (auto text = media::clean_chat_text(chat->text)) add_chat_line(in_.context, std::move(*text), false);
    } else if (auto* clip = std::get_if<ControlMsg::Clipboard>(&*msg)) {
      media::deliver_remote_clipboard(clipboard_, std::move(clip->text));
    }
    co_return std::nullopt;
  }

  // Each reply to an offer lets the host test one password guess, so this side answers one
  // challenge per session, with at most one offer of each password kind. An honest host needs no
  // more: the session ends at its first refusal. Anything else ends the session before a reply
  // is even computed.
  asio::awaitable<std::optional<EndResult>> on_challenge(const ControlMsg::Challenge& challenge) {
    if (challenged_) co_return refused_challenge();
    challenged_ = true;
    if (challenge.pake.empty()) co_return EndResult(core::Error(std::string(old_host_text)));
    if (!protocol::answerable_offers(challenge.pake)) co_return refused_challenge();
    // The lasting-password derivation is CPU-bound: it runs on the blocking pool. The lambda is
    // named because GCC 12 miscompiles a temporary one that lives across a co_await.
    auto compute = [offers = challenge.pake, password = in_.password, id = in_.host_id,
                    binding = in_.binding] {
      return protocol::viewer_replies(offers, password, id, binding);
    };
    auto replies = co_await in_.context.runtime->run_blocking(std::move(compute));
    ControlMsg answer = ControlMsg::AuthPake{std::move(replies.replies)};
    expected_ = std::move(replies);
    // Marked before the send: a reply that may have reached the host counts as a guess it holds.
    in_.context.reply_unanswered->store(true);
    if (auto end = co_await send(answer)) co_return end;
    awaiting_result_ = true;
    co_return std::nullopt;
  }

  // A host that asks in a way this side refuses to answer cannot be checked; trying again would
  // only give it more guesses.
  static EndResult refused_challenge() {
    return EndResult(core::Error(std::string(unchecked_challenge_text)), EndReason::HostUnproven);
  }

  asio::awaitable<std::optional<EndResult>> on_auth_result(const ControlMsg::AuthResult& result) {
    if (!result.ok) {
      if (result.wait_minutes > 0)
        co_return EndResult(core::Error(lockout_text(result.wait_minutes)), EndReason::PasswordRefused);
      co_return EndResult(core::Error(std::string(wrong_password_text)), EndReason::PasswordRefused);
    }
    // Success counts only as the answer to our own proof: a host that claims it at any other
    // time has not checked a password, and the session must not go on as if it had.
    if (!awaiting_result_)
      co_return EndResult(core::Error(std::string(unexpected_result_text)), EndReason::HostUnproven);
    awaiting_result_ = false;
    // The host must prove the password too before anything else happens: a host that does not
    // know it could otherwise take this side's input and push files and text onto it.
    const bool proven = expected_.host_proves(result.proof);
    expected_ = {};
    if (!proven) co_return EndResult(core::Error(std::string(unproven_host_text)), EndReason::HostUnproven);
    in_.context.reply_unanswered->store(false);
    authenticated_ = true;
    in_.context.transfers_enabled->store(true);
    auto name = in_.context.options.name ? in_.context.options.name->get() : std::string();
    ControlMsg hello = ControlMsg::Hello{std::move(name), {}, false, false};
    if (auto end = co_await send(hello)) co_return end;
    auto clipboard = media::spawn_clipboard_thread(in_.context.options.no_clipboard, in_.clipboard_sender);
    in_.clipboard_sender.reset();
    // Without a clipboard thread the session goes on with the clipboard out of step.
    if (clipboard) clipboard_ = std::move(*clipboard);
    watch_local_queues(co_await asio::this_coro::executor);
    in_.context.record(SessionState::Connected{});
    co_return std::nullopt;
  }

  template <class Executor>
  void watch_local_queues(const Executor& ex) {
    merger_.add(ex, std::move(in_.input_queue),
                [](std::optional<protocol::InputEvent> e) { return LoopEvent(InputItem{std::move(e)}); });
    merger_.add(ex, std::move(in_.chat_queue),
                [](std::optional<std::string> t) { return LoopEvent(ChatItem{std::move(t)}); });
    merger_.add(ex, std::move(in_.clipboard_queue),
                [](std::optional<std::string> t) { return LoopEvent(ClipboardItem{std::move(t)}); });
    merger_.add(ex, std::move(in_.display_queue),
                [](std::optional<std::uint32_t> i) { return LoopEvent(DisplayItem{i}); });
    // Requests that pile up before the loop gets to them go out as one.
    merger_.add(ex, std::move(in_.keyframe_queue),
                [pending = keyframe_pending_](std::optional<KeyframeRequest> r) {
                  return LoopEvent(KeyframeItem{r.has_value() && !pending->exchange(true)});
                });
  }

  asio::awaitable<std::optional<EndResult>> send_chat(const std::string& text) {
    ControlMsg msg = ControlMsg::Chat{text};
    if (auto end = co_await send(msg)) co_return end;
    add_chat_line(in_.context, text, true);
    co_return std::nullopt;
  }

  std::optional<EndResult> send_clipboard(std::string text) {
    auto json = protocol::write_control(ControlMsg::Clipboard{std::move(text)});
    if (json.size() > max_clipboard_message_bytes) return std::nullopt;
    return failed(in_.channel->send_text(json));
  }

  asio::awaitable<std::optional<EndResult>> send_keyframe_request() {
    keyframe_pending_->store(false);
    ControlMsg msg = ControlMsg::RequestKeyframe{};
    co_return co_await send(msg);
  }

  ControlLoopInput in_;
  Merger<LoopEvent> merger_;
  bool authenticated_ = false;
  bool challenged_ = false;
  bool awaiting_result_ = false;
  // What the last proof keeps to check the host's answer; the shared keys themselves are gone.
  protocol::ViewerReplies expected_;
  std::optional<media::ClipboardSender> clipboard_;
  std::shared_ptr<std::atomic<bool>> keyframe_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

asio::awaitable<void> viewer_control_loop(ControlLoopInput input) {
  auto end_sender = std::move(input.end_sender);
  ControlLoop loop(std::move(input));
  auto result = co_await loop.run();
  loop.finish();
  end_sender.send(std::move(result));
}

}  // namespace tovanel::session
