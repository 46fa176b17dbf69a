#include "session/host/host.hpp"

#include "core/debug_text.hpp"
#include "core/deferred_on.hpp"
#include "core/log.hpp"
#include "protocol/identity.hpp"
#include "protocol/ids.hpp"
#include "session/host/pipelines.hpp"
#include "session/host/session.hpp"
#include "session/peer/peer.hpp"
#include "session/signal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

namespace tovanel::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto reconnect_pause = 3s;
constexpr auto register_kept_limit = 5s;

constexpr std::string_view lost_link_reason = "Lost connection to the server";
constexpr std::string_view invalid_id_reason = "The server gave this computer an ID that is not valid.";

auto log() {
  static auto l = core::logger("tovanel::host");
  return l;
}

}  // namespace

std::string debug_text(const ServerLinkState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, link_state::Connecting>) {
          return core::debug_tagged("Connecting");
        } else if constexpr (std::is_same_v<S, link_state::Ready>) {
          return core::debug_tagged("Ready", s.id);
        } else {
          return core::debug_tagged("Offline", s.reason);
        }
      },
      state);
}

// ---- status ----

HostStatusSnapshot HostStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

template <class F>
void HostStatus::change(F&& f) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = f();
  }
  if (changed && repaint_) repaint_();
}

void HostStatus::set_connecting() {
  change([&] {
    value_.link = ServerLinkState::Connecting{};
    return true;
  });
}

void HostStatus::set_ready(std::string id) {
  change([&] {
    value_.link = ServerLinkState::Ready{std::move(id)};
    return true;
  });
}

void HostStatus::set_offline(std::string reason, bool retrying) {
  change([&] {
    value_.link = ServerLinkState::Offline{std::move(reason), retrying};
    return true;
  });
}

void HostStatus::begin_session(std::uint64_t session) {
  change([&] {
    session_ = session;
    value_.session = session;
    value_.chat_added = 0;
    value_.chat_received = 0;
    value_.controlled = true;
    value_.notice.reset();
    value_.peer.reset();
    value_.chat.clear();
    return true;
  });
}

void HostStatus::end_session(std::uint64_t session) {
  change([&] {
    if (!owned_by(session)) return false;
    value_.controlled = false;
    return true;
  });
}

void HostStatus::set_control_notice(std::uint64_t session) {
  set_notice(session, std::string(host_control_notice));
}

void HostStatus::set_notice(std::uint64_t session, std::string text) {
  change([&] {
    if (!owned_by(session)) return false;
    value_.notice = std::move(text);
    return true;
  });
}

void HostStatus::set_peer_name(std::uint64_t session, std::string name) {
  change([&] {
    if (!owned_by(session)) return false;
    if (name.empty()) {
      value_.peer.reset();
    } else {
      value_.peer = std::move(name);
    }
    return true;
  });
}

void HostStatus::push_chat(std::uint64_t session, std::string text) {
  change([&] {
    if (!owned_by(session)) return false;
    media::push_chat_history(value_.chat, false, std::move(text));
    ++value_.chat_added;
    ++value_.chat_received;
    return true;
  });
}

void HostStatus::push_own_chat(std::uint64_t session, std::string text) {
  change([&] {
    if (!owned_by(session)) return false;
    media::push_chat_history(value_.chat, true, std::move(text));
    ++value_.chat_added;
    return true;
  });
}

// ---- shared block ----

std::vector<media::TransferEntry> HostShared::transfers() const {
  std::shared_ptr<media::TransferProgress> list;
  {
    std::lock_guard lock(transfers_mutex_);
    list = transfers_;
  }
  return list->snapshot();
}

void HostShared::show_transfers(std::shared_ptr<media::TransferProgress> list) {
  std::lock_guard lock(transfers_mutex_);
  transfers_ = std::move(list);
}

// ---- handle ----

namespace {
// How long dropping the handle waits for hosting to end: a session notices the end within
// moments; a hung one is left behind rather than the caller.
constexpr auto stop_wait_limit = std::chrono::seconds(10);
}  // namespace

struct HostTask {
  explicit HostTask(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  // The host task runs on this strand, which is also where its cancellation is emitted.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
};

HostHandle::HostHandle(std::string password, std::shared_ptr<HostShared> shared,
                       std::shared_ptr<HostTask> task)
    : password_(std::move(password)), shared_(std::move(shared)), task_(std::move(task)) {}

HostHandle::~HostHandle() {
  abort();
}

HostHandle& HostHandle::operator=(HostHandle&& o) noexcept {
  if (this != &o) {
    abort();
    password_ = std::move(o.password_);
    shared_ = std::move(o.shared_);
    task_ = std::move(o.task_);
  }
  return *this;
}

void HostHandle::abort() {
  if (!task_) return;
  auto task = std::move(task_);
  asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
  if (!shared_->running.wait_idle(stop_wait_limit)) log()->warn("hosting did not stop in time");
}

HostStatusSnapshot HostHandle::status() const {
  return shared_->status.snapshot();
}

std::vector<media::TransferEntry> HostHandle::transfers() const {
  return shared_->transfers();
}

void HostHandle::send_file(std::filesystem::path path) const {
  shared_->file_queue.send(std::move(path));
}

void HostHandle::send_chat(std::string_view text) const {
  if (auto cleaned = media::clean_chat_text(text)) shared_->chat_queue.send(std::move(*cleaned));
}

void HostHandle::end_session() const {
  shared_->end_queue.send(EndRequest{});
}

HostHandle spawn_host_task(core::Runtime& runtime, HostConfig config) {
  // Long before a viewer arrives, so that its connection finds the WebRTC stack and an encoder
  // for the screen ready.
  asio::post(runtime.blocking_pool(), preload_peer_stack);
  asio::post(runtime.blocking_pool(),
             [test_pattern = config.test_pattern] { prepare_spare_encoder(test_pattern); });
  auto password = config.password;
  auto shared = std::make_shared<HostShared>(config.repaint);
  auto task = std::make_shared<HostTask>(asio::make_strand(runtime.io()));
  auto shared_config = std::make_shared<const HostConfig>(std::move(config));
  asio::co_spawn(task->strand, host_signal_loop(runtime, std::move(shared_config), shared),
                 // The completion handler keeps the cancellation signal alive as long as the task.
                 asio::bind_cancellation_slot(
                     task->cancel.slot(), [task, running = shared->running.enter(),
                                           in_runtime = runtime.running().enter()](std::exception_ptr) {}));
  return HostHandle(std::move(password), std::move(shared), std::move(task));
}

HostHandle offline_host(std::string password, std::string reason) {
  // Nothing changes this status later, so nothing asks for a repaint.
  auto shared = std::make_shared<HostShared>(std::function<void()>());
  shared->status.set_offline(std::move(reason));
  return HostHandle(std::move(password), std::move(shared), nullptr);
}

// ---- host task ----

namespace {

struct ActiveSession {
  std::string id;
  // The server link the session began on. Session IDs are the server's and mean something only
  // on that link: a server that starts again may give the same ID to someone else's session.
  std::uint64_t link = 0;
  core::Sender<protocol::SignalPayload> signals;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::atomic<bool>> authenticated;
};

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the task is cancelled.
asio::awaitable<void> until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Whether a message of the server that names session `id` is about the active session: only on
// the link that session began on.
bool names_active(const std::optional<ActiveSession>& active, std::uint64_t link, const std::string& id,
                  std::string_view what) {
  if (!active || active->id != id) return false;
  if (active->link == link) return true;
  log()->info("ignored {} for session {}: that session began on an earlier server link", what,
              core::quoted(id));
  return false;
}

// How a connection to the server ended.
struct LinkEnd {
  std::string reason;  // shown while offline
  // False when the server gave this computer's ID to another connection.
  bool register_again = true;
};

// Serves one connection to the server (the `link_serial`th) until its incoming queue closes, the
// server gives an ID that is not valid, or it gives the ID of this link to another connection.
// `active` is the session being served, which may have begun on an earlier link.
asio::awaitable<LinkEnd> serve_link(core::Runtime& runtime, const std::shared_ptr<const HostConfig>& config,
                                    const std::shared_ptr<HostShared>& shared, SignalLink& link,
                                    std::uint64_t link_serial, std::optional<ActiveSession>& active) {
  auto ex = co_await asio::this_coro::executor;
  const bool kept = config->kept_id;
  if (kept) {
    auto identity = co_await runtime.run_blocking([] { return protocol::kept_identity(); });
    link.outgoing.send(protocol::ClientMsg::RegisterKept{identity.id, identity.secret});
  } else {
    link.outgoing.send(protocol::ClientMsg::Register{});
  }
  bool fired = false;
  // The ID the server gave on this link, once it has.
  std::optional<std::string> holding;
  asio::steady_timer timer(ex);
  timer.expires_after(register_kept_limit);

  for (;;) {
    if (co_await cancelled()) co_return LinkEnd{};
    if (!kept || fired) timer.expires_at(asio::steady_timer::time_point::max());
    // Every branch's result is looked at, also of those that lost the race, so a message that
    // arrived just as the timer fired is not lost.
    auto [order, in_ec, msg, timer_ec] =
        co_await asio::experimental::make_parallel_group(link.incoming.async_receive(core::deferred_on(ex)),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;

    if (!timer_ec && kept && !fired) {
      log()->warn("server did not answer RegisterKept; asking for a new ID");
      fired = true;
      link.outgoing.send(protocol::ClientMsg::Register{});
    }
    if (in_ec) continue;
    if (!msg) co_return LinkEnd{std::string(lost_link_reason)};

    if (auto* registered = std::get_if<protocol::ServerMsg::Registered>(&*msg)) {
      // Any other ID would reach the window's ID box, the identity file and the log as it came.
      if (!protocol::is_computer_id(registered->id)) {
        log()->warn("the server gave an ID that is not valid: {}", core::quoted(registered->id));
        co_return LinkEnd{std::string(invalid_id_reason)};
      }
      shared->lasting.store(kept && !fired);
      fired = true;
      if (kept) {
        auto save = [id = registered->id] { protocol::save_kept_id(id); };
        co_await runtime.run_blocking(save);
      }
      log()->info("online with ID {}", registered->id);
      holding = registered->id;
      shared->status.set_ready(registered->id);
    } else if (auto* incoming = std::get_if<protocol::ServerMsg::Incoming>(&*msg)) {
      if (active && !active->finished->load()) {
        link.outgoing.send(protocol::ClientMsg::Bye{incoming->session});
        continue;
      }
      auto [signals_tx, signals_rx] = core::make_queue<protocol::SignalPayload>();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      SessionStart start{
          shared->next_session(), incoming->session,    std::move(incoming->ice_servers), config, shared,
          link.outgoing,          std::move(signals_rx)};
      auto authenticated = start.authenticated;
      asio::co_spawn(asio::make_strand(runtime.io()), handle_incoming_connection(runtime, std::move(start)),
                     [finished, running = shared->running.enter(),
                      in_runtime = runtime.running().enter()](std::exception_ptr) { finished->store(true); });
      active = ActiveSession{incoming->session, link_serial, std::move(signals_tx), std::move(finished),
                             std::move(authenticated)};
    } else if (auto* signal = std::get_if<protocol::ServerMsg::Signal>(&*msg)) {
      if (names_active(active, link_serial, signal->session, "a signal"))
        active->signals.send(std::move(signal->payload));
    } else if (auto* left = std::get_if<protocol::ServerMsg::PeerLeft>(&*msg)) {
      if (names_active(active, link_serial, left->session, "peer_left")) active.reset();
    } else if (auto* error = std::get_if<protocol::ServerMsg::Error>(&*msg)) {
      log()->warn("server: {}", core::one_line(error->message));
      if (holding) {
        log()->warn(
            "the server gave ID {} to another connection; not registering again until hosting starts again",
            *holding);
        co_return LinkEnd{core::one_line(error->message), false};
      }
    }
  }
}

}  // namespace

asio::awaitable<void> host_signal_loop(core::Runtime& runtime, std::shared_ptr<const HostConfig> config,
                                       std::shared_ptr<HostShared> shared) {
  std::optional<ActiveSession> active;
  std::uint64_t links = 0;
  for (;;) {
    if (co_await cancelled()) co_return;
    shared->status.set_connecting();
    auto link = co_await connect_signalling(config->server);
    if (co_await cancelled()) co_return;
    if (!link) {
      shared->status.set_offline("Cannot reach the server: " + link.error().to_string());
      co_await pause(reconnect_pause);
      continue;
    }
    auto end = co_await serve_link(runtime, config, shared, *link, ++links, active);
    if (co_await cancelled()) co_return;
    // Closed now rather than after the pause: a server that gave a bad ID is still there.
    link->outgoing.reset();
    link->incoming.close();
    // A session whose viewer is in goes on over the peer connection. One still setting up needs
    // the server for the answer, and the viewer gives up on it without the server too.
    if (active && !active->authenticated->load()) active.reset();
    shared->status.set_offline(std::move(end.reason), end.register_again);
    // Offline until the handle goes; a session whose viewer is in goes on meanwhile.
    if (!end.register_again) {
      co_await until_cancelled();
      co_return;
    }
    co_await pause(reconnect_pause);
  }
}

}  // namespace tovanel::session
