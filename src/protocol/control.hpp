#pragma once
// Messages between host and viewer on the "control" data channel: one `ControlMsg` per text message,
// written in the compact JSON form and read by the strict rules of protocol/json.hpp.

#include "core/error.hpp"
#include "protocol/input_event.hpp"
#include "protocol/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::protocol {

// One display of the host.
struct DisplayInfo {
  std::uint32_t index = 0;  // position in the host's display list; what select_display sends back
  std::string name;
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// Which password a key-exchange message is for: the one-time ("session") or the lasting ("fixed").
enum class PasswordKind : std::uint8_t { Session, Fixed };

// The host's key-exchange message for one password kind.
struct PakeOffer {
  PasswordKind kind = PasswordKind::Session;
  std::string msg;  // SPAKE2 message, 66 lowercase hex characters
  bool operator==(const PakeOffer&) const = default;
};

// The viewer's answer to one offer.
struct PakeReply {
  std::string msg;    // SPAKE2 message, 66 lowercase hex characters
  std::string proof;  // key-confirmation tag, 64 lowercase hex characters
  bool operator==(const PakeReply&) const = default;
};

namespace control_msg {
struct Challenge {
  std::string nonce;
  std::vector<PakeOffer> pake;  // left out of the JSON when empty
  bool operator==(const Challenge&) const = default;
};
struct AuthResult {
  bool ok = false;
  std::uint32_t wait_minutes = 0;  // 0: no lock-out; left out of the JSON when 0
  // With ok: the host's own key-confirmation tag (64 lowercase hex characters), by which the
  // viewer checks that the host knows the password too. Left out of the JSON when empty, so a
  // peer that does not know the key reads the message as before.
  std::string proof;
  bool operator==(const AuthResult&) const = default;
};
struct ScreenInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenInfo&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Displays {
  std::vector<DisplayInfo> displays;
  std::uint32_t current = 0;
  bool operator==(const Displays&) const = default;
};
struct AuthResponse {
  std::string proof;
  bool operator==(const AuthResponse&) const = default;
};
struct AuthPake {
  std::vector<PakeReply> replies;
  bool operator==(const AuthPake&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct SelectDisplay {
  std::uint32_t index = 0;
  bool operator==(const SelectDisplay&) const = default;
};
struct Hello {
  std::string name;
  std::string os;        // left out of the JSON when empty
  bool lasting = false;  // left out when false
  bool pointer = false;  // left out when false
  bool operator==(const Hello&) const = default;
};
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
}  // namespace control_msg

// A message on the "control" channel, tagged by "type"; the thirteen variants in wire order.
struct ControlMsg : std::variant<control_msg::Challenge, control_msg::AuthResult, control_msg::ScreenInfo,
                                 control_msg::Notice, control_msg::Displays, control_msg::AuthResponse,
                                 control_msg::AuthPake, control_msg::Input, control_msg::RequestKeyframe,
                                 control_msg::SelectDisplay, control_msg::Hello, control_msg::Chat,
                                 control_msg::Clipboard> {
  using variant::variant;
  using Challenge = control_msg::Challenge;
  using AuthResult = control_msg::AuthResult;
  using ScreenInfo = control_msg::ScreenInfo;
  using Notice = control_msg::Notice;
  using Displays = control_msg::Displays;
  using AuthResponse = control_msg::AuthResponse;
  using AuthPake = control_msg::AuthPake;
  using Input = control_msg::Input;
  using RequestKeyframe = control_msg::RequestKeyframe;
  using SelectDisplay = control_msg::SelectDisplay;
  using Hello = control_msg::Hello;
  using Chat = control_msg::Chat;
  using Clipboard = control_msg::Clipboard;

  friend bool operator==(const ControlMsg& a, const ControlMsg& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// JSON forms.

inline auto describe(json::Tag<DisplayInfo>) {
  return json::record<DisplayInfo>(
      "DisplayInfo", json::field("index", &DisplayInfo::index), json::field("name", &DisplayInfo::name),
      json::field("width", &DisplayInfo::width), json::field("height", &DisplayInfo::height),
      json::field("primary", &DisplayInfo::primary));
}
inline auto describe(json::Tag<PasswordKind>) {
  return json::plain_enum<PasswordKind>({"session", "fixed"});
}
inline auto describe(json::Tag<PakeOffer>) {
  return json::record<PakeOffer>("PakeOffer", json::field("kind", &PakeOffer::kind),
                                 json::field("msg", &PakeOffer::msg));
}
inline auto describe(json::Tag<PakeReply>) {
  return json::record<PakeReply>("PakeReply", json::field("msg", &PakeReply::msg),
                                 json::field("proof", &PakeReply::proof));
}

namespace control_msg {
inline auto describe(json::Tag<Challenge>) {
  return json::variant<Challenge>("challenge", "Challenge", json::field("nonce", &Challenge::nonce),
                                  json::left_out_when_default("pake", &Challenge::pake));
}
inline auto describe(json::Tag<AuthResult>) {
  return json::variant<AuthResult>("auth_result", "AuthResult", json::field("ok", &AuthResult::ok),
                                   json::left_out_when_default("wait_minutes", &AuthResult::wait_minutes),
                                   json::left_out_when_default("proof", &AuthResult::proof));
}
inline auto describe(json::Tag<ScreenInfo>) {
  return json::variant<ScreenInfo>("screen_info", "ScreenInfo", json::field("width", &ScreenInfo::width),
                                   json::field("height", &ScreenInfo::height));
}
inline auto describe(json::Tag<Notice>) {
  return json::variant<Notice>("notice", "Notice", json::field("text", &Notice::text));
}
inline auto describe(json::Tag<Displays>) {
  return json::variant<Displays>("displays", "Displays", json::field("displays", &Displays::displays),
                                 json::field("current", &Displays::current));
}
inline auto describe(json::Tag<AuthResponse>) {
  return json::variant<AuthResponse>("auth_response", "AuthResponse",
                                     json::field("proof", &AuthResponse::proof));
}
inline auto describe(json::Tag<AuthPake>) {
  return json::variant<AuthPake>("auth_pake", "AuthPake", json::field("replies", &AuthPake::replies));
}
inline auto describe(json::Tag<Input>) {
  return json::variant<Input>("input", "Input", json::field("event", &Input::event));
}
inline auto describe(json::Tag<RequestKeyframe>) {
  return json::variant<RequestKeyframe>("request_keyframe", "RequestKeyframe");
}
inline auto describe(json::Tag<SelectDisplay>) {
  return json::variant<SelectDisplay>("select_display", "SelectDisplay",
                                      json::field("index", &SelectDisplay::index));
}
inline auto describe(json::Tag<Hello>) {
  return json::variant<Hello>("hello", "Hello", json::field("name", &Hello::name),
                              json::left_out_when_default("os", &Hello::os),
                              json::left_out_when_default("lasting", &Hello::lasting),
                              json::left_out_when_default("pointer", &Hello::pointer));
}
inline auto describe(json::Tag<Chat>) {
  return json::variant<Chat>("chat", "Chat", json::field("text", &Chat::text));
}
inline auto describe(json::Tag<Clipboard>) {
  return json::variant<Clipboard>("clipboard", "Clipboard", json::field("text", &Clipboard::text));
}
}  // namespace control_msg
inline auto describe(json::Tag<ControlMsg>) {
  return json::tagged<ControlMsg>("ControlMsg", "type");
}

// The compact JSON text of a control message (one data-channel text message). Cannot fail.
std::string write_control(const ControlMsg& msg);
// Reads the bytes of one received control message; they must be UTF-8 JSON with nothing but
// white space after the value. The session's parse_control drops whatever does not read.
core::Result<ControlMsg> read_control(std::string_view bytes);

// The "type" of a received control message, also of one that does not read as a whole: the
// text of the single "type" member of a JSON object, or of the first element of a JSON array
// (the array form). None when the bytes are not JSON, or the tag is missing, repeated or not a
// string. For a receiver that must not let a message it cannot read pass unnoticed.
std::optional<std::string> control_type(std::string_view bytes);

// The host's word, sent just before it closes the session, that the person at it ended the
// session; the viewer then shows that end and does not connect again by itself. It stands
// beside `ControlMsg` rather than in it: a viewer that does not know it refuses it like any
// unknown message, drops it, and ends with the channel's close as before.
inline constexpr std::string_view ended_by_user_message = R"({"type":"ended_by_user"})";
// Whether a received control message is that word: one JSON object whose single "type" member
// is "ended_by_user"; other members are ignored.
bool is_ended_by_user(std::string_view bytes);

}  // namespace tovanel::protocol
