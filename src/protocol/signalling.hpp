#pragma once
// Messages between this program and the signalling server: `ClientMsg` out, `ServerMsg` in, and the
// session description that travels as the "sdp" text of a `SignalPayload`. All of them are written
// in the compact JSON form and read by the strict rules of protocol/json.hpp.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::protocol {

// A STUN/TURN server handed out by the signalling server.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

namespace signal_payload {
// `sdp` is the session description written as its own compact JSON text (see RTCSessionDescription).
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
}  // namespace signal_payload

// An offer or answer relayed through the server, tagged by "type".
struct SignalPayload : std::variant<signal_payload::Offer, signal_payload::Answer> {
  using variant::variant;
  using Offer = signal_payload::Offer;
  using Answer = signal_payload::Answer;

  friend bool operator==(const SignalPayload& a, const SignalPayload& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
  // The "sdp" text of either variant.
  const std::string& sdp() const {
    return std::visit([](const auto& v) -> const std::string& { return v.sdp; }, *this);
  }
};

namespace client_msg {
struct Register {
  bool operator==(const Register&) const = default;
};
struct RegisterKept {
  std::optional<std::string> id;  // the kept ID; none until the server has given one
  std::string secret;             // the identity secret
  bool operator==(const RegisterKept&) const = default;
};
struct Connect {
  std::string id;  // digits only
  bool operator==(const Connect&) const = default;
};
struct Signal {
  std::string session;
  SignalPayload payload;
  bool operator==(const Signal&) const = default;
};
struct Bye {
  std::string session;
  bool operator==(const Bye&) const = default;
};
}  // namespace client_msg

// A message to the signalling server, tagged by "type".
struct ClientMsg : std::variant<client_msg::Register, client_msg::RegisterKept, client_msg::Connect,
                                client_msg::Signal, client_msg::Bye> {
  using variant::variant;
  using Register = client_msg::Register;
  using RegisterKept = client_msg::RegisterKept;
  using Connect = client_msg::Connect;
  using Signal = client_msg::Signal;
  using Bye = client_msg::Bye;

  friend bool operator==(const ClientMsg& a, const ClientMsg& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

namespace server_msg {
struct Registered {
  std::string id;
  bool operator==(const Registered&) const = default;
};
struct Incoming {
  std::string session;
  std::vector<IceServer> ice_servers;
  bool operator==(const Incoming&) const = default;
};
struct Connecting {
  std::string session;
  std::vector<IceServer> ice_servers;
  bool operator==(const Connecting&) const = default;
};
struct Signal {
  std::string session;
  SignalPayload payload;
  bool operator==(const Signal&) const = default;
};
struct PeerLeft {
  std::string session;
  bool operator==(const PeerLeft&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace server_msg

// A message from the signalling server, tagged by "type".
struct ServerMsg : std::variant<server_msg::Registered, server_msg::Incoming, server_msg::Connecting,
                                server_msg::Signal, server_msg::PeerLeft, server_msg::Error> {
  using variant::variant;
  using Registered = server_msg::Registered;
  using Incoming = server_msg::Incoming;
  using Connecting = server_msg::Connecting;
  using Signal = server_msg::Signal;
  using PeerLeft = server_msg::PeerLeft;
  using Error = server_msg::Error;

  friend bool operator==(const ServerMsg& a, const ServerMsg& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The WebRTC session description as a record: {"type": ..., "sdp": ...}.
enum class RTCSdpType : std::uint8_t { Unspecified, Offer, Pranswer, Answer, Rollback };

struct RTCSessionDescription {
  RTCSdpType type = RTCSdpType::Unspecified;
  std::string sdp;  // the SDP text with its CRLF line ends
  bool operator==(const RTCSessionDescription&) const = default;
};

// The compact JSON text of a message to the server (one WebSocket text frame). Cannot fail.
std::string write_compact(const ClientMsg& msg);
// Reads one text frame from the server; leading and trailing white space are allowed.
core::Result<ServerMsg> read_server_msg(std::string_view text);

// The compact JSON text of a session description: the "sdp" of the next SignalPayload.
std::string write_compact(const RTCSessionDescription& desc);
// Reads the "sdp" text of a received SignalPayload. A failure's outermost message is
// "malformed session description", with the reader's text as its cause.
core::Result<RTCSessionDescription> read_session_description(std::string_view sdp_text);

}  // namespace tovanel::protocol
