#pragma once
// The WebSocket link to the signalling server. `connect_signalling` opens it (name resolution,
// TCP, TLS for "wss://", the WebSocket opening handshake, all within 10 s); then one task turns
// each queued `ClientMsg` into one text frame and another turns each received text frame that
// reads as a `ServerMsg` into an item of the incoming queue. The incoming queue closes when the
// link is lost; the owner closes the link by dropping every sending end of the outgoing queue
// (a close frame follows the last message) and its receiving end.
//
// For "wss://" the server's certificate chain must lead to a root of the system's CA store
// (OpenSSL's default paths, Debian's Mozilla set) and must name the host.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "protocol/signalling.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tovanel::session {

// The signalling server used when neither --server nor TOVANEL_SERVER gives one. A deployment
// sets its own server here; until then it is a placeholder, a name under "example" that is never
// found, and `server_set` tells it apart.
inline constexpr std::string_view DEFAULT_SERVER_URL = "wss://signal.tovanel.example";
inline std::string default_server_url() {
  return std::string(DEFAULT_SERVER_URL);
}

// Whether `server` is a signalling server to try: not blank, and not the built-in address while
// that is only a placeholder. Without one, hosting and viewing are not started at all: the
// callers hand out `offline_host` and `ended_viewer_session` instead, with `no_server_text` and
// where to set a server, which differs between the window and the window-less roles.
bool server_set(std::string_view server);

inline constexpr std::string_view no_server_text = "No signalling server is set.";

struct SignalLink {
  core::Sender<protocol::ClientMsg> outgoing;
  core::Receiver<protocol::ServerMsg> incoming;
};

inline constexpr std::chrono::seconds signalling_connect_limit{10};

// Fails with a short text that callers put after "Cannot reach the server: ": "timed out";
// "connection refused or unreachable", alone when the connection itself was refused or found no
// route, else wrapping the cause (a refused handshake, another failure of the system or of TLS);
// "the name {host} could not be found"; "its certificate is not for {host}"; "its certificate is
// not trusted" with the check's reason; or, for an address that is not a server address, the
// reason of `parse_server_address`.
boost::asio::awaitable<core::Result<SignalLink>> connect_signalling(std::string address);

// The error of a failed name lookup of `host`: "the name {host} could not be found" when it
// resolves to nothing, now or at all; else the system's text under "connection refused or
// unreachable".
core::Error resolve_error(const boost::system::error_code& ec, const std::string& host);

}  // namespace tovanel::session
