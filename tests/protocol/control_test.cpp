/*
 * Pins down the JSON form of control messages in both directions: the writer has to produce exact
 * bytes, and the reader has to give back an equal message or an exact refusal text. Most cases sit
 * in tables of a text and its expected result, run by a short loop that names the failing text.
 * nlohmann acts as a second, independent reader of the texts that are written. The last tests
 * cover two narrower readers, one that recognises a single message outside the control set and one
 * that extracts just the type tag.
 */
#include "protocol/control.hpp"
#include "nlohmann_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>

namespace tovanel::protocol {
namespace {

using testing::expect_nlohmann_agrees;

// Every message writes to the expected text, which nlohmann reads to the same value and our
// reader reads back to the message.
TEST(ControlMsgWrite, CompactForms) {
  // Filler of a fixed length. The reader does not check length or content of these strings: the
  // read cases below use "n" and "m" in the same places.
  const std::string nonce(32, 'a');
  const std::string msg66(66, 'b');
  const std::pair<ControlMsg, std::string> cases[] = {
      {ControlMsg::Challenge{nonce, {}}, R"({"type":"challenge","nonce":")" + nonce + R"("})"},
      {ControlMsg::Challenge{nonce, {{PasswordKind::Session, msg66}, {PasswordKind::Fixed, msg66}}},
       R"({"type":"challenge","nonce":")" + nonce + R"(","pake":[{"kind":"session","msg":")" + msg66 +
           R"("},{"kind":"fixed","msg":")" + msg66 + R"("}]})"},
      {ControlMsg::AuthResult{true, 0, {}}, R"({"type":"auth_result","ok":true})"},
      {ControlMsg::AuthResult{true, 0, std::string(64, 'c')},
       R"({"type":"auth_result","ok":true,"proof":")" + std::string(64, 'c') + R"("})"},
      {ControlMsg::AuthResult{false, 15, {}}, R"({"type":"auth_result","ok":false,"wait_minutes":15})"},
      {ControlMsg::ScreenInfo{1920, 1080}, R"({"type":"screen_info","width":1920,"height":1080})"},
      {ControlMsg::Notice{"Allow remote control."}, R"({"type":"notice","text":"Allow remote control."})"},
      {ControlMsg::Displays{{{0, "A", 1512, 982, true}, {1, "B", 2560, 1440, false}}, 0},
       R"({"type":"displays","displays":[{"index":0,"name":"A","width":1512,"height":982,"primary":true},)"
       R"({"index":1,"name":"B","width":2560,"height":1440,"primary":false}],"current":0})"},
      {ControlMsg::Displays{{}, 0}, R"({"type":"displays","displays":[],"current":0})"},
      {ControlMsg::AuthResponse{"ff"}, R"({"type":"auth_response","proof":"ff"})"},
      {ControlMsg::AuthPake{{{"m", "p"}}}, R"({"type":"auth_pake","replies":[{"msg":"m","proof":"p"}]})"},
      {ControlMsg::AuthPake{{}}, R"({"type":"auth_pake","replies":[]})"},
      {ControlMsg::Input{InputEvent::MouseMove{0.5f, 0.25f}},
       R"({"type":"input","event":{"kind":"mouse_move","x":0.5,"y":0.25}})"},
      {ControlMsg::Input{InputEvent::MouseButton{MouseButton::Right, true}},
       R"({"type":"input","event":{"kind":"mouse_button","button":"right","down":true}})"},
      {ControlMsg::Input{InputEvent::Scroll{0, -3}},
       R"({"type":"input","event":{"kind":"scroll","dx":0.0,"dy":-3.0}})"},
      {ControlMsg::Input{InputEvent::Key{Key::named(Key::Kind::PageUp), false}},
       R"({"type":"input","event":{"kind":"key","key":"page_up","down":false}})"},
      {ControlMsg::Input{InputEvent::Key{Key::character(U'\U0001F600'), true}},
       "{\"type\":\"input\",\"event\":{\"kind\":\"key\",\"key\":{\"char\":\"\xF0\x9F\x98\x80\"},\"down\":"
       "true}}"},
      {ControlMsg::Input{InputEvent::Key{Key::character(U'"'), true}},
       R"({"type":"input","event":{"kind":"key","key":{"char":"\""},"down":true}})"},
      {ControlMsg::Input{InputEvent::Key{Key::function(12), true}},
       R"({"type":"input","event":{"kind":"key","key":{"f":12},"down":true}})"},
      {ControlMsg::Input{InputEvent::Text{""}}, R"({"type":"input","event":{"kind":"text","text":""}})"},
      {ControlMsg::RequestKeyframe{}, R"({"type":"request_keyframe"})"},
      {ControlMsg::SelectDisplay{1}, R"({"type":"select_display","index":1})"},
      {ControlMsg::Hello{"Studio", "macos", true, true},
       R"({"type":"hello","name":"Studio","os":"macos","lasting":true,"pointer":true})"},
      {ControlMsg::Hello{"Studio", "", false, true}, R"({"type":"hello","name":"Studio","pointer":true})"},
      {ControlMsg::Hello{"Anna", "", false, false}, R"({"type":"hello","name":"Anna"})"},
      {ControlMsg::Chat{"say \"hi\"\\\n\tbye"}, R"({"type":"chat","text":"say \"hi\"\\\n\tbye"})"},
      {ControlMsg::Clipboard{"\x1b/\xC3\xA9"}, "{\"type\":\"clipboard\",\"text\":\"\\u001b/\xC3\xA9\"}"},
  };
  for (const auto& [msg, text] : cases) {
    // Compared as bytes, so a change in field order or spacing fails here even though the JSON
    // would mean the same.
    EXPECT_EQ(write_control(msg), text);
    expect_nlohmann_agrees(text);
    // Reads the text from the table, not the writer's output, so a mistake made alike in writer
    // and reader cannot cancel out.
    auto back = read_control(text);
    // Fatal, because the next line dereferences the result; the first text that does not read ends
    // the whole loop.
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    // Also shows that left-out fields come back at their defaults: the text with just "ok":true
    // reads as wait_minutes 0 and an empty proof.
    EXPECT_EQ(*back, msg) << text;
  }
}

// The one write here that is not reversible. JSON has no NaN, so the writer puts null, and the
// reader takes null for no number. A message with such a coordinate is therefore refused on
// arrival and not read as some position.
TEST(ControlMsgWrite, NonFiniteFloatsDoNotReadBack) {
  const std::string text =
      write_control(ControlMsg::Input{InputEvent::MouseMove{std::numeric_limits<float>::quiet_NaN(), 0.5f}});
  EXPECT_EQ(text, R"({"type":"input","event":{"kind":"mouse_move","x":null,"y":0.5}})");
  auto r = read_control(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: null, expected f32");
}

// One row of a read table. A row that gives a message expects success with an equal value; a row
// that gives a plain string expects a refusal with that text.
struct ControlReadCase {
  std::string text;
  std::variant<ControlMsg, std::string> expected;  // the message, or the refusal text
};

// Being a function of its own, a failed ASSERT leaves only this call, and the remaining rows of
// the table still run.
void check(const ControlReadCase& c) {
  auto r = read_control(c.text);
  // The alternative held by the row decides which outcome is demanded, so a text that reads
  // although a refusal is expected fails too.
  if (const auto* msg = std::get_if<ControlMsg>(&c.expected)) {
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, *msg) << c.text;
  } else {
    ASSERT_FALSE(r) << c.text;
    // The whole refusal is compared, including the position where there is one. Rewording an error
    // or moving where it is detected shows up here.
    EXPECT_EQ(r.error().to_string(), std::get<std::string>(c.expected)) << c.text;
  }
}

TEST(ControlMsgRead, Cases) {
  // The names as the refusal of an unknown type lists them, in that order. A new message type
  // changes this list and with it both rows that use it.
  const std::string all_names =
      "one of `challenge`, `auth_result`, `screen_info`, `notice`, `displays`, `auth_response`, `auth_pake`, "
      "`input`, `request_keyframe`, `select_display`, `hello`, `chat`, `clipboard`";
  // An absent field may take a default, but null is refused. Unknown fields are skipped and
  // repeated ones refused. A message may also be an array: the tag, then the fields in order,
  // where trailing ones with defaults may be missing, so ["hello","n"] reads. The tag is not
  // counted, hence "invalid length 0" for ["hello"]. Errors in fields carry no position; errors in
  // syntax or in the outer tag do. Columns count bytes from 1: in {"type":"ping"} the value ends
  // at column 14.
  const ControlReadCase cases[] = {
      {R"({"ok":true,"type":"auth_result"})", ControlMsg::AuthResult{true, 0, {}}},
      {R"({"type":"auth_result","ok":false,"wait_minutes":0})", ControlMsg::AuthResult{false, 0, {}}},
      {R"({"proof":"ab","type":"auth_result","ok":true})", ControlMsg::AuthResult{true, 0, "ab"}},
      {R"(["auth_result",true,0,"ab"])", ControlMsg::AuthResult{true, 0, "ab"}},
      {R"({"type":"auth_result","ok":true,"proof":null})", "invalid type: null, expected a string"},
      {R"({"type":"auth_result","ok":false,"wait_minutes":null})", "invalid type: null, expected u32"},
      {R"({"type":"auth_result","wait_minutes":3})", "missing field `ok`"},
      {R"({"type":"challenge","nonce":"n"})", ControlMsg::Challenge{"n", {}}},
      {R"({"type":"challenge","nonce":"n","pake":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"hello","name":"Studio","lasting":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"hello","name":"Studio","os":null})", "invalid type: null, expected a string"},
      {R"({"type":"hello"})", "missing field `name`"},
      {R"({"type":"select_display","index":1})", ControlMsg::SelectDisplay{1}},
      {R"(["select_display",1])", ControlMsg::SelectDisplay{1}},
      {R"({"type":"select_display","index":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"select_display","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"select_display","index":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"request_keyframe","x":1})", ControlMsg::RequestKeyframe{}},
      {R"(["request_keyframe"])", ControlMsg::RequestKeyframe{}},
      {R"(["request_keyframe",0])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"screen_info","width":1920,"height":1080})", ControlMsg::ScreenInfo{1920, 1080}},
      {R"({"type":"screen_info","width":1920})", "missing field `height`"},
      {R"({"type":"displays","displays":[{"index":0,"name":"A","width":1,"height":2,"primary":true},)"
       R"({"index":1,"name":"B","width":1,"height":2}],"current":0})",
       "missing field `primary`"},
      {R"({"type":"displays","displays":[{"index":0,"name":"A","width":1,"height":2,"primary":true,"hz":60}],)"
       R"("current":0})",
       ControlMsg::Displays{{{0, "A", 1, 2, true}}, 0}},
      {R"({"type":"displays","displays":[[0,"A",1,2,true]],"current":0})",
       ControlMsg::Displays{{{0, "A", 1, 2, true}}, 0}},
      {R"({"type":"displays","displays":[[0,"A",1,2]],"current":0})",
       "invalid length 4, expected struct DisplayInfo with 5 elements"},
      {R"({"type":"displays","displays":[5],"current":0})",
       "invalid type: integer `5`, expected struct DisplayInfo"},
      {R"({"type":"challenge","nonce":"n","pake":[{"kind":"Session","msg":"m"}]})",
       "unknown variant `Session`, expected `session` or `fixed`"},
      {R"({"type":"challenge","nonce":"n","pake":[{"kind":{"fixed":null},"msg":"m"}]})",
       ControlMsg::Challenge{"n", {{PasswordKind::Fixed, "m"}}}},
      {R"({"type":"challenge","nonce":"n","pake":[{"kind":{"fixed":{}},"msg":"m"}]})",
       ControlMsg::Challenge{"n", {{PasswordKind::Fixed, "m"}}}},
      {R"({"type":"challenge","nonce":"n","pake":[{"kind":{"fixed":0},"msg":"m"}]})",
       "invalid type: integer `0`, expected unit"},
      {R"({"type":"challenge","nonce":"n","pake":[{"kind":1,"msg":"m"}]})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"challenge","nonce":"n","pake":[["session","m"]]})",
       ControlMsg::Challenge{"n", {{PasswordKind::Session, "m"}}}},
      {R"({"type":"challenge","nonce":"n","pake":[{"msg":"m"}]})", "missing field `kind`"},
      {R"({"type":"auth_pake","replies":[{"msg":"m","proof":"p","proof":"q"}]})", "duplicate field `proof`"},
      {R"(["hello","n"])", ControlMsg::Hello{"n", "", false, false}},
      {R"(["hello","n","macos",true,true])", ControlMsg::Hello{"n", "macos", true, true}},
      {R"(["hello"])", "invalid length 0, expected struct variant ControlMsg::Hello with 4 elements"},
      {R"(["chat"])", "invalid length 0, expected struct variant ControlMsg::Chat with 1 element"},
      {R"(["auth_result"])",
       "invalid length 0, expected struct variant ControlMsg::AuthResult with 3 elements"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"({"type":"ping"})", "unknown variant `ping`, expected " + all_names + " at line 1 column 14"},
      {R"({"type":"Hello","name":"x"})",
       "unknown variant `Hello`, expected " + all_names + " at line 1 column 15"},
      {R"({"type":7,"event":{}})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum ControlMsg at line 1 column 7"},
      {R"(null)", "invalid type: null, expected internally tagged enum ControlMsg at line 1 column 4"},
      {R"({"type":"chat","text":"a","type":"chat"})", "duplicate field `type` at line 1 column 32"},
      {R"({"text":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"chat","text":"a"}  )", ControlMsg::Chat{"a"}},
      {R"({"type":"chat","text":"a"},)", "trailing characters at line 1 column 27"},
      {"{\"type\":\"chat\",\"text\":\"a\xC3\"}", "invalid unicode code point at line 1 column 26"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) check(c);
}

TEST(InputEventRead, Cases) {
  // Wraps an event in the outer message. Refusals from inside the event come without a position,
  // even for a bad tag: an unknown kind is reported bare, while an unknown type above ends in a
  // line and column.
  auto input = [](std::string event) { return R"({"type":"input","event":)" + event + "}"; };
  auto key = [](Key k, bool down) -> ControlMsg { return ControlMsg::Input{InputEvent::Key{k, down}}; };
  // Whole numbers are accepted for floats, so "x":1 reads as 1.0. Keys without a value may be a
  // bare name or a map with null, as "shift" and {"shift":null}; char and f need their value. A
  // char is exactly one code point, so a four-byte emoji passes while "ab" and "" do not. An f has
  // to fit a u8: 256, -1 and 1.5 are refused. Unlike the outer type, kind may also be an index
  // into the listed names, so 4 means text and 5 is out of range.
  const ControlReadCase cases[] = {
      {input(R"({"kind":"mouse_move","x":0.5,"y":0.5})"),
       ControlMsg::Input{InputEvent::MouseMove{0.5f, 0.5f}}},
      {input(R"({"x":1,"kind":"mouse_move","y":0})"), ControlMsg::Input{InputEvent::MouseMove{1.0f, 0.0f}}},
      {input(R"({"kind":"mouse_move","x":null,"y":0})"), "invalid type: null, expected f32"},
      {input(R"({"kind":"mouse_move","x":0.5})"), "missing field `y`"},
      {input(R"({"kind": "key", "key": "shift", "down": true})"), key(Key::named(Key::Kind::Shift), true)},
      {input(R"({"kind": "key", "key": {"shift": null}, "down": true})"),
       key(Key::named(Key::Kind::Shift), true)},
      {input(R"({"kind":"key","key":{"char":"a"},"down":false})"), key(Key::character(U'a'), false)},
      {input("{\"kind\":\"key\",\"key\":{\"char\":\"\xF0\x9F\x98\x80\"},\"down\":true}"),
       key(Key::character(U'\U0001F600'), true)},
      {input(R"({"kind":"key","key":{"char":"ab"},"down":true})"),
       "invalid value: string \"ab\", expected a character"},
      {input(R"({"kind":"key","key":{"char":""},"down":true})"),
       "invalid value: string \"\", expected a character"},
      {input(R"({"kind":"key","key":"char","down":true})"),
       "invalid type: unit variant, expected newtype variant"},
      {input(R"({"kind":"key","key":{"f":12},"down":true})"), key(Key::function(12), true)},
      {input(R"({"kind":"key","key":{"f":256},"down":true})"), "invalid value: integer `256`, expected u8"},
      {input(R"({"kind":"key","key":{"f":-1},"down":true})"), "invalid value: integer `-1`, expected u8"},
      {input(R"({"kind":"key","key":{"f":1.5},"down":true})"),
       "invalid type: floating point `1.5`, expected u8"},
      {input(R"({"kind":"key","key":"f","down":true})"),
       "invalid type: unit variant, expected newtype variant"},
      {input(R"({"kind":"key","key":"Shift","down":true})"),
       "unknown variant `Shift`, expected one of `char`, `shift`, `control`, `alt`, `meta`, `enter`, "
       "`escape`, "
       "`backspace`, `tab`, `space`, `delete`, `insert`, `home`, `end`, `page_up`, `page_down`, `left`, "
       "`right`, "
       "`up`, `down`, `f`"},
      {input(R"({"kind":"key","key":{},"down":true})"), "invalid value: map, expected map with a single key"},
      {input(R"({"kind":"key","key":{"up":null,"down":null},"down":true})"),
       "invalid value: map, expected map with a single key"},
      {input(R"({"kind":"key","key":3,"down":true})"), "invalid type: integer `3`, expected string or map"},
      {input(R"({"kind":"mouse_button","button":"middle","down":true,"extra":1})"),
       ControlMsg::Input{InputEvent::MouseButton{MouseButton::Middle, true}}},
      {input(R"({"kind":"mouse_button","button":"left"})"), "missing field `down`"},
      {input(R"({"kind":"mouse_button","button":"Left","down":true})"),
       "unknown variant `Left`, expected one of `left`, `middle`, `right`"},
      {input(R"({"kind":"mouse_button","button":0,"down":true})"),
       "invalid type: integer `0`, expected string or map"},
      {input(R"({"kind":"mouse_button","button":"left","down":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {input(R"({"kind":"text","text":""})"), ControlMsg::Input{InputEvent::Text{""}}},
      {input(R"({"kind":4,"text":"t"})"), ControlMsg::Input{InputEvent::Text{"t"}}},
      {input(R"({"kind":5,"text":"t"})"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {input(R"(["scroll",1,-2])"), ControlMsg::Input{InputEvent::Scroll{1.0f, -2.0f}}},
      {input(R"({"kind":"wheel"})"),
       "unknown variant `wheel`, expected one of `mouse_move`, `mouse_button`, `scroll`, `key`, `text`"},
      {input(R"({"x":1})"), "missing field `kind`"},
      {input(R"({"kind":"text","kind":"text","text":""})"), "duplicate field `kind`"},
      {input(R"("text")"), "invalid type: string \"text\", expected internally tagged enum InputEvent"},
      {input(R"(["mouse_move",0.5])"),
       "invalid length 1, expected struct variant InputEvent::MouseMove with 2 elements"},
      {R"({"type":"input"})", "missing field `event`"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ControlMsgRead, TextsSurviveWritingAndReading) {
  // The length 9 is given because the text holds a NUL, at which a string built from the bare
  // literal would stop. The last text has U+2028 and the byte 7F, which JSON allows unescaped
  // inside strings.
  for (const std::string& text : std::vector<std::string>{
           "quote \" backslash \\ slash / newline \n tab \t", std::string("nul \0 end", 9),
           std::string("\xF0\x9F\x98\x80 \xE2\x80\xA8 \x7f")}) {
    // The same text goes through three message types, so the escaping is checked for each of them
    // and not just for chat.
    for (const ControlMsg& msg : {ControlMsg(ControlMsg::Chat{text}), ControlMsg(ControlMsg::Clipboard{text}),
                                  ControlMsg(ControlMsg::Notice{text})}) {
      const std::string wire = write_control(msg);
      // Here nlohmann reads what the writer really produced, since there is no expected text to
      // compare with.
      expect_nlohmann_agrees(wire);
      auto back = read_control(wire);
      ASSERT_TRUE(back) << wire;
      EXPECT_EQ(*back, msg);
    }
  }
}

TEST(ControlMsgWrite, ClipboardMessageLength) {
  // The clipboard senders decide on the length of the written message; it is the byte length of
  // the text plus the fixed frame and escapes.
  const std::string frame = write_control(ControlMsg::Clipboard{""});
  // The frame is 30 bytes, so the text below is 59970 bytes long and the written message exactly
  // 60000.
  EXPECT_EQ(frame, R"({"type":"clipboard","text":""})");
  const std::string text(60000 - frame.size(), 'x');
  EXPECT_EQ(write_control(ControlMsg::Clipboard{text}).size(), 60000u);
  // One more byte of text adds two to the message, because a newline is written as a backslash and
  // an n. A limit checked on the raw text would therefore come out too low.
  EXPECT_EQ(write_control(ControlMsg::Clipboard{text + "\n"}).size(), 60002u);
}

TEST(EndedByUser, ReadsOnlyAsTheHostsWordAndNeverAsAControlMessage) {
  // A viewer built only for the control messages refuses the word, so it drops it unanswered.
  expect_nlohmann_agrees(std::string(ended_by_user_message));
  const auto as_control = read_control(ended_by_user_message);
  ASSERT_FALSE(as_control);
  // Just the start is compared; the rest of the refusal lists the known names and a position,
  // which the read table covers.
  EXPECT_TRUE(as_control.error().to_string().starts_with("unknown variant `ended_by_user`"));

  struct Case {
    std::string_view text;
    bool word;
  };
  // Only an object with a single type of that value counts. Surrounding spaces and further fields
  // are fine, but a repeated type, trailing characters or empty input are not. The array form,
  // which the control reader accepts for its own messages, does not count here, nor does the word
  // as the text of a chat.
  for (const Case& c : std::vector<Case>{
           {ended_by_user_message, true},
           {R"( {"at":1,"type":"ended_by_user"} )", true},
           {R"({"type":"ended_by_user","type":"ended_by_user"})", false},
           {R"({"type":"ended"})", false},
           {R"({"type":"chat","text":"ended_by_user"})", false},
           {R"(["ended_by_user"])", false},
           {R"("ended_by_user")", false},
           {R"({"type":"ended_by_user"} x)", false},
           {"", false},
       }) {
    EXPECT_EQ(is_ended_by_user(c.text), c.word) << c.text;
  }
}

// The viewer must notice a challenge even when the message as a whole does not read.
TEST(ControlType, NamesTheTagOfMessagesThatDoNotRead) {
  struct Case {
    std::string_view text;
    // Empty when no single string tag can be taken from the text.
    std::optional<std::string> type;
  };
  // The tag is given although the fields are wrong: an unknown kind, a null pake, or an array
  // without its nonce, each of which read_control refuses. It need not come first in the object.
  // The text still has to be complete JSON, so the cut-off object gives nothing even though its
  // tag was already there. A tag that is repeated, missing or a number gives nothing either, and a
  // chat that merely mentions the word is reported as chat.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"challenge","nonce":"n","pake":[{"kind":"other","msg":"41"}]})", "challenge"},
           {R"({"pake":null,"type":"challenge"})", "challenge"},
           {R"(["challenge"])", "challenge"},
           {R"({"type":"chat","text":"challenge"})", "chat"},
           {R"({"type":"challenge","type":"challenge"})", std::nullopt},
           {R"({"type":7})", std::nullopt},
           {R"({"kind":"challenge"})", std::nullopt},
           {R"([])", std::nullopt},
           {R"("challenge")", std::nullopt},
           {R"({"type":"challenge")", std::nullopt},
           {"", std::nullopt},
       }) {
    // Comparing optionals tells a missing tag apart from an empty one.
    EXPECT_EQ(control_type(c.text), c.type) << c.text;
  }
}

}  // namespace
}  // namespace tovanel::protocol
