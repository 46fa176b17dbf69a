#pragma once
// Hosting: what it starts from (`HostConfig`), the block that the host task, its sessions and the
// handle share (`HostShared` with its `HostStatus`), the host task that keeps this computer
// registered with the signalling server and hands each viewer to a session task, and the handle
// (`HostHandle`) through which the shell and the window watch and drive it.
//
// One viewer is served at a time. Every session gets a serial number from `HostShared`; whatever
// a session leaves in the shared block (its chat, file and end queues, its transfer list, the
// controlled flag and the chat lines of the status) is tagged with it, so a session that is still
// tearing down never touches what the next session has put there.
//
// A session whose viewer has been let in does not need the signalling server any more: when the
// server link drops it goes on, and the host task registers again beside it.
//
// Once a link holds an ID, an `error` on it means that the server has given the ID to another
// connection (another process or computer with the same identity): the host shows Offline with
// the server's text and registers no more until hosting is started again, since registering again
// would take the ID back and the two would hand it to and fro. An `error` while registering (a
// full server refusing a kept ID) is only logged, as before.

#include "core/queue.hpp"
#include "core/running.hpp"
#include "core/runtime.hpp"
#include "media/chat.hpp"
#include "media/transfer.hpp"
#include "protocol/signalling.hpp"
#include "session/shared_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovanel::session {

using media::ChatLine;

struct HostConfig {
  // The signalling server's WebSocket address (ws:// or wss://), used unchanged.
  std::string server;
  // The one-time password.
  std::string password;
  // Where received files go.
  std::filesystem::path save_dir;
  // This computer's display name, read each time a session greets an authenticated viewer.
  std::shared_ptr<SharedText> name = std::make_shared<SharedText>();
  // Sessions keep the clipboard out of step with the viewer's.
  bool no_clipboard = false;
  // Called after every change of the status; may be empty.
  std::function<void()> repaint;
  // Send the test picture and the test tone instead of the screen and the sound.
  bool test_pattern = false;
  // Log the viewer's input instead of applying it.
  bool log_input = false;
  // Register under the kept ID and offer the lasting password.
  bool kept_id = false;
  // The local addresses the peer connection gathers on; empty: the peer module's default (the
  // default route's address and 127.0.0.1).
  std::vector<std::string> local_addresses;
};

namespace link_state {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Ready {
  std::string id;
  bool operator==(const Ready&) const = default;
};
struct Offline {
  std::string reason;
  // False once the server has given this computer's ID to another connection: hosting then stays
  // offline until it is started again, so that the two do not take the ID from each other.
  bool retrying = true;
  bool operator==(const Offline&) const = default;
};
}  // namespace link_state

// The link to the signalling server.
struct ServerLinkState : std::variant<link_state::Connecting, link_state::Ready, link_state::Offline> {
  using variant::variant;
  using Connecting = link_state::Connecting;
  using Ready = link_state::Ready;
  using Offline = link_state::Offline;
  friend bool operator==(const ServerLinkState& a, const ServerLinkState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The debug form: `Connecting`, `Ready("123456789")`, `Offline("reason")`.
std::string debug_text(const ServerLinkState& state);

// A copy of the status, owned by the caller.
struct HostStatusSnapshot {
  ServerLinkState link;
  std::vector<ChatLine> chat;
  std::optional<std::string> notice;
  std::optional<std::string> peer;
  bool controlled = false;
  // The serial of the session the chat lines belong to (0 before the first), and how many lines
  // that session has ever added: the history keeps only the newest, so its length alone cannot
  // tell a reader which lines are new.
  std::uint64_t session = 0;
  std::uint64_t chat_added = 0;
  // Of those, the lines that came from the viewer.
  std::uint64_t chat_received = 0;
  bool operator==(const HostStatusSnapshot&) const = default;
};

inline constexpr std::string_view host_control_notice =
    "Someone connected, but this Mac does not allow control yet: open Settings \xe2\x86\x92 Access this "
    "computer any time \xe2\x86\x92 Click and type.";

// The hosting status under one lock. Every setter releases the lock before it calls the repaint
// callback. The setters that take a session serial change nothing unless that session is the
// one the status belongs to (the last one that began).
class HostStatus {
 public:
  explicit HostStatus(std::function<void()> repaint = {}) : repaint_(std::move(repaint)) {}

  HostStatusSnapshot snapshot() const;

  void set_connecting();
  void set_ready(std::string id);
  // Only the link: a viewer being served stays controlled while the server is away.
  void set_offline(std::string reason, bool retrying = true);
  // A viewer was accepted: controlled, no notice, no peer name, no chat lines.
  void begin_session(std::uint64_t session);
  // Not controlled any more; notice, peer name and chat lines stay for reading.
  void end_session(std::uint64_t session);
  void set_control_notice(std::uint64_t session);
  void set_notice(std::uint64_t session, std::string text);
  // None when the name is empty.
  void set_peer_name(std::uint64_t session, std::string name);
  void push_chat(std::uint64_t session, std::string text);
  void push_own_chat(std::uint64_t session, std::string text);

 private:
  template <class F>
  void change(F&& f);
  bool owned_by(std::uint64_t session) const { return session != 0 && session == session_; }

  std::function<void()> repaint_;
  mutable std::mutex mutex_;
  HostStatusSnapshot value_;
  std::uint64_t session_ = 0;  // the last session that began; 0 before the first
};

// A queue slot of the shared block: the authenticated session's sender, tagged with its serial.
template <class T>
class SessionSlot {
 public:
  void fill(std::uint64_t session, core::Sender<T> sender) {
    std::lock_guard lock(mutex_);
    session_ = session;
    sender_ = std::move(sender);
  }
  // Empties the slot only while it still holds this session's sender.
  void clear(std::uint64_t session) {
    core::Sender<T> dropped;
    std::lock_guard lock(mutex_);
    if (session_ != session) return;
    dropped = std::move(sender_);
    sender_ = core::Sender<T>();
    session_ = 0;
  }
  // Queues `value` for the current session; false when there is none or its queue has closed.
  bool send(T value) {
    std::lock_guard lock(mutex_);
    return sender_ && sender_.send(std::move(value));
  }
  // The same, but only while `session` is the current one.
  bool send_to(std::uint64_t session, T value) {
    std::lock_guard lock(mutex_);
    return session != 0 && session_ == session && sender_ && sender_.send(std::move(value));
  }

 private:
  std::mutex mutex_;
  std::uint64_t session_ = 0;
  core::Sender<T> sender_;
};

// "End session" from the person at this computer.
struct EndRequest {};

// Shared by the host task, every session task and the handle.
struct HostShared {
  explicit HostShared(std::function<void()> repaint) : status(std::move(repaint)) {}

  HostStatus status;
  SessionSlot<std::string> chat_queue;
  SessionSlot<std::filesystem::path> file_queue;
  // Straight to the session, which stops sharing at once: the host task may be between links.
  SessionSlot<EndRequest> end_queue;
  // True while the ID last given by the server is the kept ID.
  std::atomic<bool> lasting{false};
  // The host task and its sessions, so that the handle can wait for them to end: a session
  // that ends also stops and joins its media threads.
  core::RunningTasks running;

  // The transfer list shown to the owner: the authenticated session's own list.
  std::vector<media::TransferEntry> transfers() const;
  // Shows `list` from now on: the list of the session that was just accepted, empty so far.
  void show_transfers(std::shared_ptr<media::TransferProgress> list);

  // A new session's serial, never 0.
  std::uint64_t next_session() { return ++sessions_; }

 private:
  mutable std::mutex transfers_mutex_;
  std::shared_ptr<media::TransferProgress> transfers_ = std::make_shared<media::TransferProgress>();
  std::atomic<std::uint64_t> sessions_{0};
};

struct HostTask;

// What `spawn_host_task` gives. Dropping it stops hosting: the host task is aborted, its session
// ends as soon as it notices, and the drop waits (a few seconds at most) until both have ended.
class HostHandle {
 public:
  HostHandle(std::string password, std::shared_ptr<HostShared> shared, std::shared_ptr<HostTask> task);
  ~HostHandle();
  HostHandle(HostHandle&&) noexcept = default;
  HostHandle& operator=(HostHandle&&) noexcept;
  HostHandle(const HostHandle&) = delete;
  HostHandle& operator=(const HostHandle&) = delete;

  // The one-time password, for showing it.
  const std::string& password() const { return password_; }
  const std::shared_ptr<HostShared>& shared() const { return shared_; }

  HostStatusSnapshot status() const;
  std::vector<media::TransferEntry> transfers() const;
  // Queued for the authenticated viewer; dropped without a word when there is none.
  void send_file(std::filesystem::path path) const;
  // Cleaned; an empty result, or no authenticated viewer: nothing happens. The line joins the
  // chat history once the session has sent it.
  void send_chat(std::string_view text) const;
  // "End session": the current session stops sharing at once, tells the viewer that the person
  // here ended it, and ends; the link, the ID and the password stay. The person closing the
  // window ends a session this way too, before the handle goes.
  void end_session() const;

 private:
  void abort();

  std::string password_;
  std::shared_ptr<HostShared> shared_;
  std::shared_ptr<HostTask> task_;
};

// Starts hosting on `runtime` and returns at once; never fails. A server that cannot be reached
// shows as an `Offline` link, and hosting retries by itself. `runtime` must outlive the handle.
HostHandle spawn_host_task(core::Runtime& runtime, HostConfig config);

// Hosting that is not started: the link is Offline with `reason` for good, and no task runs that
// could try to reach a server. For when no server is set (`server_set`).
HostHandle offline_host(std::string password, std::string reason);

// The host task: one pass per connection to the server, until aborted.
boost::asio::awaitable<void> host_signal_loop(core::Runtime& runtime,
                                              std::shared_ptr<const HostConfig> config,
                                              std::shared_ptr<HostShared> shared);

}  // namespace tovanel::session
