#pragma once
// Messages between this program and the signalling server: `ClientMsg` out, `ServerMsg` in, and the
// session description that travels as the "sdp" text of a `SignalPayload`. All of them are written
// in the compact JSON form and read by the strict rules of protocol/json.hpp.

#include "core/error.hpp"
#include "protocol/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::protocol {

// The types below also have the generic JSON forms of protocol/json.hpp (json::write_compact,
// json::read<T>), e.g. for a test server that reads ClientMsg and writes ServerMsg.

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

// JSON forms.

inline auto describe(json::Tag<IceServer>) {
  return json::record<IceServer>("IceServer", json::field("urls", &IceServer::urls),
                                 json::defaulted("username", &IceServer::username),
                                 json::defaulted("credential", &IceServer::credential));
}

namespace signal_payload {
inline auto describe(json::Tag<Offer>) {
  return json::variant<Offer>("offer", "Offer", json::field("sdp", &Offer::sdp));
}
inline auto describe(json::Tag<Answer>) {
  return json::variant<Answer>("answer", "Answer", json::field("sdp", &Answer::sdp));
}
}  // namespace signal_payload
inline auto describe(json::Tag<SignalPayload>) {
  return json::tagged<SignalPayload>("SignalPayload", "type");
}

namespace client_msg {
inline auto describe(json::Tag<Register>) {
  return json::variant<Register>("register", "Register");
}
inline auto describe(json::Tag<RegisterKept>) {
  return json::variant<RegisterKept>("register_kept", "RegisterKept", json::field("id", &RegisterKept::id),
                                     json::field("secret", &RegisterKept::secret));
}
inline auto describe(json::Tag<Connect>) {
  return json::variant<Connect>("connect", "Connect", json::field("id", &Connect::id));
}
inline auto describe(json::Tag<Signal>) {
  return json::variant<Signal>("signal", "Signal", json::field("session", &Signal::session),
                               json::field("payload", &Signal::payload));
}
inline auto describe(json::Tag<Bye>) {
  return json::variant<Bye>("bye", "Bye", json::field("session", &Bye::session));
}
}  // namespace client_msg
inline auto describe(json::Tag<ClientMsg>) {
  return json::tagged<ClientMsg>("ClientMsg", "type");
}

namespace server_msg {
inline auto describe(json::Tag<Registered>) {
  return json::variant<Registered>("registered", "Registered", json::field("id", &Registered::id));
}
inline auto describe(json::Tag<Incoming>) {
  return json::variant<Incoming>("incoming", "Incoming", json::field("session", &Incoming::session),
                                 json::field("ice_servers", &Incoming::ice_servers));
}
inline auto describe(json::Tag<Connecting>) {
  return json::variant<Connecting>("connecting", "Connecting", json::field("session", &Connecting::session),
                                   json::field("ice_servers", &Connecting::ice_servers));
}
inline auto describe(json::Tag<Signal>) {
  return json::variant<Signal>("signal", "Signal", json::field("session", &Signal::session),
                               json::field("payload", &Signal::payload));
}
inline auto describe(json::Tag<PeerLeft>) {
  return json::variant<PeerLeft>("peer_left", "PeerLeft", json::field("session", &PeerLeft::session));
}
inline auto describe(json::Tag<Error>) {
  return json::variant<Error>("error", "Error", json::field("message", &Error::message));
}
}  // namespace server_msg
inline auto describe(json::Tag<ServerMsg>) {
  return json::tagged<ServerMsg>("ServerMsg", "type");
}

inline auto describe(json::Tag<RTCSdpType>) {
  return json::plain_enum<RTCSdpType>({"Unspecified", "offer", "pranswer", "answer", "rollback"});
}
inline auto describe(json::Tag<RTCSessionDescription>) {
  return json::record<RTCSessionDescription>("RTCSessionDescription",
                                             json::field("type", &RTCSessionDescription::type),
                                             json::field("sdp", &RTCSessionDescription::sdp));
}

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
