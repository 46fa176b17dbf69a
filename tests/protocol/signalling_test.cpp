/*
 * Pins down the JSON form of the signalling messages in both directions, including the exact
 * wording and column of refusals. Each test walks a table or a chain of values: text is read into
 * a message and compared, or a message is written, compared byte for byte and read back. Written
 * frames also go through the nlohmann check, so the project's own reader is not the only judge of
 * its writer. The last test follows a session description through a signal message, where JSON
 * text sits inside a JSON string.
 */
#include "protocol/signalling.hpp"
#include "nlohmann_check.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tovanel::protocol {
namespace {

using testing::expect_nlohmann_agrees;

// One row of the table below. The alternative held by `expected` decides whether the loop demands
// success or failure, so a row needs no separate flag.
struct ServerReadCase {
  std::string text;
  std::variant<ServerMsg, std::string> expected;  // the message, or the refusal text
};

// The order in which faults are found is part of what is checked. An unknown tag is refused as
// soon as it is read, but the other fields are judged only after the object's closing brace:
// `"id":5 x` reports the syntax fault at column 29, not the wrong type of `id`. Text after the
// brace comes last, so `{"type":"registered"} x` reports the missing `id`.
TEST(ServerMsgRead, Cases) {
  // Expected by two rows: the object form, and `[[["stun:..."]]]`, where the brackets are the
  // server list, one server given by position, and its `urls`. User name and credential may be
  // left out and read as empty; `urls` may not.
  const std::vector<IceServer> stun = {IceServer{{"stun:127.0.0.1:3478"}, "", ""}};
  // Unknown keys are skipped even when repeated (`ttl`), while a repeated known key is refused. A
  // payload's tag may be an index, so 1 reads as `answer` and 2 is out of range, but the outer tag
  // must be a string. In array form the tag is not counted: `["peer_left"]` has length 0. A column
  // counts from 1 and names the last character read: in `{"type":"pong"}` the tag's closing quote
  // is column 14.
  const ServerReadCase cases[] = {
      {R"({"id":"412345678","type":"registered"})", ServerMsg::Registered{"412345678"}},
      {R"( {"type":"registered","id":"412345678"} )", ServerMsg::Registered{"412345678"}},
      {R"({"type":"registered","ttl":5,"id":"1","ttl":6})", ServerMsg::Registered{"1"}},
      {R"({"type":"incoming","session":"s1","ice_servers":[]})", ServerMsg::Incoming{"s1", {}}},
      {R"({"type":"connecting","session":"s1","ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]})",
       ServerMsg::Connecting{"s1", stun}},
      {R"({"type":"connecting","session":"s1","ice_servers":[[["stun:127.0.0.1:3478"]]]})",
       ServerMsg::Connecting{"s1", stun}},
      {R"({"type":"incoming","session":"s1","ice_servers":[{"urls":["turn:127.0.0.1"],"username":"u","credential":"c"}]})",
       ServerMsg::Incoming{"s1", {IceServer{{"turn:127.0.0.1"}, "u", "c"}}}},
      {R"({"sdp":"v=0","type":"offer"})",
       "unknown variant `offer`, expected one of `registered`, `incoming`, "
       "`connecting`, `signal`, `peer_left`, `error` at line 1 column 27"},
      {R"({"type":"signal","session":"s1","payload":{"sdp":"v=0","type":"offer"}})",
       ServerMsg::Signal{"s1", SignalPayload::Offer{"v=0"}}},
      {R"({"type":"signal","session":"s1","payload":{"type":1,"sdp":"x"}})",
       ServerMsg::Signal{"s1", SignalPayload::Answer{"x"}}},
      {R"({"type":"signal","session":"s1","payload":["offer","x"]})",
       ServerMsg::Signal{"s1", SignalPayload::Offer{"x"}}},
      {R"(["peer_left","s1"])", ServerMsg::PeerLeft{"s1"}},
      {R"(["registered","412345678"])", ServerMsg::Registered{"412345678"}},
      {R"({"type":"error","message":"No such computer"})", ServerMsg::Error{"No such computer"}},
      // Refusals.
      {R"({"type":"incoming","session":"s1"})", "missing field `ice_servers`"},
      {R"({"type":"connecting","session":"s1","ice_servers":[{"urls":"stun:127.0.0.1"}]})",
       "invalid type: string \"stun:127.0.0.1\", expected a sequence"},
      {R"({"type":"connecting","session":"s1","ice_servers":[{"urls":[],"username":null}]})",
       "invalid type: null, expected a string"},
      {R"({"type":"connecting","session":"s1","ice_servers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"type":"connecting","session":"s1","ice_servers":[[]]})",
       "invalid length 0, expected struct IceServer with 3 elements"},
      {R"({"type":"connecting","session":"s1","ice_servers":["x"]})",
       "invalid type: string \"x\", expected struct IceServer"},
      {R"({"type":"pong"})",
       "unknown variant `pong`, expected one of `registered`, `incoming`, `connecting`, "
       "`signal`, `peer_left`, `error` at line 1 column 14"},
      {R"({"type":"registered"})", "missing field `id`"},
      {R"({"type":"signal","session":"s1","payload":{"type":"pranswer","sdp":"x"}})",
       "unknown variant `pranswer`, expected `offer` or `answer`"},
      {R"({"type":"signal","session":"s1","payload":{"type":2,"sdp":"x"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"signal","session":"s1","payload":{"type":null,"sdp":"x"}})",
       "invalid type: null, expected variant identifier"},
      {R"({"type":"signal","session":"s1","payload":{"sdp":"x"}})", "missing field `type`"},
      {R"({"type":"signal","session":"s1","payload":"x"})",
       "invalid type: string \"x\", expected internally tagged enum SignalPayload"},
      {R"({"type":"signal","session":"s1","payload":{"type":"offer","sdp":"x","sdp":"y"}})",
       "duplicate field `sdp`"},
      {R"({"type":"signal","session":"s1","session":"s2","payload":{"type":"offer","sdp":"x"}})",
       "duplicate field `session`"},
      {R"({"type":"registered","id":"1","type":"registered"})", "duplicate field `type` at line 1 column 36"},
      {R"({"type":0,"id":"1"})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":["registered"],"id":"1"})",
       "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"id":"1"})", "missing field `type` at line 1 column 10"},
      {R"(["peer_left"])", "invalid length 0, expected struct variant ServerMsg::PeerLeft with 1 element"},
      {R"(["signal","s1"])", "invalid length 1, expected struct variant ServerMsg::Signal with 2 elements"},
      {R"(["peer_left","s1","s2"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("registered")",
       "invalid type: string \"registered\", expected internally tagged enum ServerMsg at line 1 "
       "column 12"},
      {R"({"type":"registered","id":"1"}x)", "trailing characters at line 1 column 31"},
      // Of a fault in the message and a syntax fault, the one met first.
      {R"({"type":"pong","id":)",
       "unknown variant `pong`, expected one of `registered`, `incoming`, `connecting`, "
       "`signal`, `peer_left`, `error` at line 1 column 14"},
      {R"({"type":"registered","type":"x" x)", "duplicate field `type` at line 1 column 27"},
      {R"({"type":"registered"} x)", "missing field `id`"},
      {R"({"type":"registered","id":5 x)", "expected `,` or `}` at line 1 column 29"},
      {R"({"id":5,"type":"registered")", "EOF while parsing an object at line 1 column 27"},
      {R"({"type":"registered","id":"1"} {})", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto r = read_server_msg(c.text);
    if (const auto* msg = std::get_if<ServerMsg>(&c.expected)) {
      // The streamed text is evaluated only on failure, so `r.error()` is not touched when `r`
      // holds a message.
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *msg) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The whole string is compared, so a position that appears or disappears at the end of a
      // refusal fails the row too.
      EXPECT_EQ(r.error().to_string(), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

TEST(ClientMsgWrite, CompactForms) {
  // The expected texts fix key order, with `type` first, and the absence of spaces. An ID that is
  // not set is written as `null` rather than dropped.
  const std::pair<ClientMsg, std::string> cases[] = {
      {ClientMsg::Register{}, R"({"type":"register"})"},
      {ClientMsg::RegisterKept{std::nullopt, "ab"}, R"({"type":"register_kept","id":null,"secret":"ab"})"},
      {ClientMsg::RegisterKept{"412345678", "ab"},
       R"({"type":"register_kept","id":"412345678","secret":"ab"})"},
      {ClientMsg::Connect{"412345678"}, R"({"type":"connect","id":"412345678"})"},
      {ClientMsg::Signal{"s1", SignalPayload::Answer{"{\"type\":\"answer\"}"}},
       R"({"type":"signal","session":"s1","payload":{"type":"answer","sdp":"{\"type\":\"answer\"}"}})"},
      {ClientMsg::Bye{"s1"}, R"({"type":"bye","session":"s1"})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(write_compact(msg), text);
    expect_nlohmann_agrees(text);
    // The generic reader (a test server's) gives the message back.
    auto back = json::read<ClientMsg>(text);
    ASSERT_TRUE(back) << text;
    // For the row without an ID this also shows that `null` reads back as an empty optional, not
    // as an empty string.
    EXPECT_EQ(*back, msg);
  }
}

TEST(SessionDescription, NestedInSignalPayload) {
  // The line ends are real CR and LF characters, which JSON cannot carry unescaped, so each layer
  // of writing has to change them.
  const RTCSessionDescription offer{RTCSdpType::Offer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"};
  const std::string sdp_text = write_compact(offer);
  // In the raw literal `\r` is a backslash and a letter: the first layer of escaping.
  EXPECT_EQ(sdp_text, R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"})");
  // The description's JSON text travels as a string inside the signal message: escaped twice.
  const std::string frame = write_compact(ClientMsg::Signal{"s1", SignalPayload::Offer{sdp_text}});
  // The second layer escapes the first: one CR became `\r` in `sdp_text` and is `\\r` here, and
  // each quote became `\"`.
  EXPECT_NE(frame.find(R"(\"sdp\":\"v=0\\r\\no=-)"), std::string::npos) << frame;
  expect_nlohmann_agrees(frame);
  // A client's signal has the same JSON form as a server's, so the frame can be read as if a
  // server had passed it on unchanged.
  auto relayed = json::read<ServerMsg>(frame);
  ASSERT_TRUE(relayed);
  const auto& payload = std::get<ServerMsg::Signal>(*relayed).payload;
  // Reading the frame took off the outer escaping; this call parses the remaining JSON text and
  // takes off the inner one.
  auto back = read_session_description(payload.sdp());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, offer);
  EXPECT_TRUE(back->sdp.starts_with("v=0\r\n"));

  // Keys may come in either order and unknown ones are skipped. The type's spelling is exact:
  // `Unspecified` has a capital, yet `Offer` is refused below.
  EXPECT_EQ(*read_session_description(R"({"sdp":"x","type":"Unspecified","extra":1})"),
            (RTCSessionDescription{RTCSdpType::Unspecified, "x"}));
  // The array form gives the type first, then the SDP. Here the type counts as an element, so
  // `["offer"]` has length 1.
  EXPECT_EQ(*read_session_description(R"(["rollback","x"])"),
            (RTCSessionDescription{RTCSdpType::Rollback, "x"}));
  // Unlike a field missing from a server message's variant, one missing here is reported with a
  // position, that of the closing brace: column 11 in `{"sdp":"x"}`.
  const std::pair<std::string, std::string> refusals[] = {
      {"v=0\r\n", "expected value at line 1 column 1"},
      {R"({"sdp":"x"})", "missing field `type` at line 1 column 11"},
      {R"({"type":"offer"})", "missing field `sdp` at line 1 column 16"},
      {R"({"type":"Offer","sdp":"x"})",
       "unknown variant `Offer`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback` at "
       "line 1 "
       "column 15"},
      {R"({"type":"offer","sdp":"x","type":"offer"})", "duplicate field `type` at line 1 column 32"},
      {R"(["offer"])",
       "invalid length 1, expected struct RTCSessionDescription with 2 elements at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected struct RTCSessionDescription at line 1 column 1"},
  };
  for (const auto& [text, cause] : refusals) {
    auto r = read_session_description(text);
    ASSERT_FALSE(r) << text;
    // The outer message is the same for every refusal; the parser's own words are kept as the root
    // cause, compared next.
    EXPECT_EQ(r.error().message(), "malformed session description");
    EXPECT_EQ(r.error().root(), cause) << text;
  }
}

}  // namespace
}  // namespace tovanel::protocol
