#pragma once
// One hosting session: from the server's `incoming` until the viewer or this side ends it. It
// builds the peer connection with the "Screen" and "Sound" tracks and the "control" and "files"
// channels, sends the offer, authenticates the viewer and then serves it.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "protocol/signalling.hpp"
#include "session/host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovanel::session {

inline constexpr std::chrono::seconds auth_time_limit{45};
inline constexpr std::uint32_t max_proofs_per_session = 3;
inline constexpr std::chrono::milliseconds refusal_pause{700};
inline constexpr std::size_t max_clipboard_message_bytes = 60000;
// How long a session that the person here ended waits for the viewer to leave by itself.
inline constexpr std::chrono::seconds viewer_leave_limit{2};

// Everything a session task starts from. `serial` tags what it leaves in `shared`.
struct SessionStart {
  std::uint64_t serial = 0;
  std::string id;
  std::vector<protocol::IceServer> ice_servers;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<HostShared> shared;
  core::Sender<protocol::ClientMsg> outgoing;
  core::Receiver<protocol::SignalPayload> signals;
  // Set by the session once the viewer is in: from then on it goes on without the server.
  std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(false);
};

// The session task: runs the session; once it has ended, empties the session's queue slots and
// ends the controlled status at once, then closes the peer connection and sends `bye`.
boost::asio::awaitable<void> handle_incoming_connection(core::Runtime& runtime, SessionStart start);

}  // namespace tovanel::session
