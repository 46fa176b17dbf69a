// The viewer's control loop on an in-memory control channel: the password exchange, what is
// held back until acceptance, merged key-frame requests and the clipboard size limit.

#include "core/runtime.hpp"
#include "protocol/pake.hpp"
#include "protocol/spake2.hpp"
#include "session/viewer/tasks.hpp"
#include "session/viewer/viewer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

using namespace tovanel;
using namespace tovanel::session;
using namespace std::chrono_literals;
using protocol::ControlMsg;

namespace {

// A control channel whose other end is the test.
class FakeChannel final : public DataChannel {
 public:
  FakeChannel() {
    auto [tx, rx] = core::make_queue<ChannelEvent>();
    to_viewer = std::move(tx);
    events_ = std::move(rx);
    auto [stx, srx] = core::make_queue<std::string>();
    sent_tx_ = std::move(stx);
    sent = std::move(srx);
  }
  const std::string& label() const override { return label_; }
  bool is_open() const override { return true; }
  core::Status send_text(std::string_view text) override {
    sent_tx_.send(std::string(text));
    return {};
  }
  core::Status send_binary(std::span<const std::uint8_t>) override { return core::Error("not used"); }
  std::uint64_t buffered_amount() const override { return 0; }
  boost::asio::awaitable<bool> wait_writable(std::uint64_t) override { co_return true; }
  bool wait_writable_for(std::chrono::milliseconds, std::uint64_t) override { return true; }
  void close() override {}
  core::Receiver<ChannelEvent> take_events() override { return std::move(events_); }

  core::Sender<ChannelEvent> to_viewer;
  core::Receiver<std::string> sent;

 private:
  std::string label_ = "control";
  core::Receiver<ChannelEvent> events_;
  core::Sender<std::string> sent_tx_;
};

class ControlLoopTest : public ::testing::Test {
 protected:
  core::Runtime rt{2};
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  ViewerContext context;
  core::Sender<protocol::InputEvent> input;
  core::Sender<std::string> chat, clipboard;
  core::Sender<std::uint32_t> display;
  core::Sender<KeyframeRequest> keyframes;
  core::Receiver<EndResult> end;
  bool ended_ = false;

  void SetUp() override { start(); }

  // A fresh loop on a fresh channel, with fresh state and queues.
  void start() {
    channel = std::make_shared<FakeChannel>();
    context = ViewerContext{};
    ended_ = false;
    context.options.name = std::make_shared<SharedText>("Me");
    context.options.no_clipboard = true;
    context.shared = std::make_shared<ViewerShared>();
    context.transfers = std::make_shared<media::TransferProgress>();
    context.transfers_enabled = media::make_transfers_enabled();
    context.runtime = &rt;

    ControlLoopInput in;
    in.context = context;
    in.host_id = "123456789";
    in.password = "k7p2qx";
    in.binding = binding_text;
    in.channel = channel;
    std::tie(input, in.input_queue) = core::make_queue<protocol::InputEvent>();
    std::tie(chat, in.chat_queue) = core::make_queue<std::string>();
    std::tie(clipboard, in.clipboard_queue) = core::make_queue<std::string>();
    std::tie(display, in.display_queue) = core::make_queue<std::uint32_t>();
    std::tie(keyframes, in.keyframe_queue) = core::make_queue<KeyframeRequest>();
    in.clipboard_sender = clipboard;
    core::Sender<EndResult> end_tx;
    std::tie(end_tx, end) = core::make_queue<EndResult>();
    in.end_sender = std::move(end_tx);
    boost::asio::co_spawn(boost::asio::make_strand(rt.io()), viewer_control_loop(std::move(in)),
                          boost::asio::detached);
  }

  void TearDown() override {
    // Ends the loop if a test left it running.
    if (ended_) return;
    channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Close, {}, false});
    EndResult ignored{std::string()};
    end.receive_for(10s, ignored);
  }

  void restart() {
    TearDown();
    start();
  }

  void host_sends(const ControlMsg& msg) {
    auto text = protocol::write_control(msg);
    channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Message, {text.begin(), text.end()}, true});
  }

  std::optional<std::string> viewer_sent(std::chrono::milliseconds limit = 10s) {
    std::string text;
    if (channel->sent.receive_for(limit, text) != core::Receiver<std::string>::Wait::item)
      return std::nullopt;
    return text;
  }

  std::optional<EndResult> end_result() {
    EndResult r{std::string()};
    if (end.receive_for(10s, r) != core::Receiver<EndResult>::Wait::item) return std::nullopt;
    ended_ = true;
    return r;
  }

  // What a host that challenged the viewer learnt from its answer.
  struct Answered {
    std::optional<protocol::Spake2Key> key;  // the host's key of the exchange; none when it failed
    protocol::PakeReply reply;               // the viewer's reply
    // Whether the viewer's proof passes for the host's password.
    bool proof_passes() const {
      return key && reply.proof == protocol::hex_encode(protocol::pake_proof(*key, binding_text));
    }
    // The host's tag over `over` (the true binding by default).
    std::string host_tag(std::string_view over = binding_text) const {
      return protocol::hex_encode(protocol::host_pake_proof(*key, over));
    }
  };

  // Challenges the viewer as a host whose one-time password is `host_password`.
  std::optional<Answered> challenge(const std::string& host_password) {
    auto a = protocol::Spake2::start(protocol::Spake2Side::A, host_password, protocol::pake_host_identity,
                                     protocol::pake_viewer_identity);
    host_sends(
        ControlMsg::Challenge{"n", {{protocol::PasswordKind::Session, protocol::hex_encode(a.message())}}});
    auto sent = viewer_sent();
    if (!sent) return std::nullopt;
    auto msg = protocol::read_control(*sent);
    if (!msg || !std::holds_alternative<ControlMsg::AuthPake>(*msg)) return std::nullopt;
    const auto& replies = std::get<ControlMsg::AuthPake>(*msg).replies;
    if (replies.size() != 1) return std::nullopt;
    auto inbound = protocol::hex_decode(replies[0].msg);
    return Answered{inbound ? a.finish(*inbound) : std::nullopt, replies[0]};
  }

  // Challenges with the right password and accepts with the host's true tag.
  void accept() {
    auto answered = challenge("k7p2qx");
    ASSERT_TRUE(answered && answered->proof_passes());
    host_sends(ControlMsg::AuthResult{true, 0, answered->host_tag()});
  }

  static inline const std::string binding_text = "aa:bb|cc:dd";
};

TEST_F(ControlLoopTest, AcceptedPasswordReleasesHeldCommandsOnce) {
  // What the user does before acceptance waits and goes out after it. Key-frame requests that
  // pile up while one waits to be sent are merged; how many pile up depends on the threads'
  // timing, so only the bounds are certain.
  input.send(protocol::InputEvent::Text{"x"});
  for (int i = 0; i < 3; ++i) keyframes.send(KeyframeRequest{});
  auto overhead = protocol::write_control(ControlMsg::Clipboard{""}).size();
  clipboard.send(std::string(max_clipboard_message_bytes - overhead, 'a'));      // exactly the limit
  clipboard.send(std::string(max_clipboard_message_bytes - overhead + 1, 'b'));  // one byte over
  host_sends(ControlMsg::Displays{{{0, "Early", 1, 1, true}}, 0});
  host_sends(ControlMsg::Notice{"early"});
  // The host's keepalive, which may come at any time, changes nothing in any state.
  const ControlMsg keepalive = ControlMsg::ScreenInfo{0, 0};
  host_sends(keepalive);

  auto answered = challenge("k7p2qx");
  ASSERT_TRUE(answered && answered->proof_passes());
  host_sends(keepalive);
  EXPECT_FALSE(viewer_sent(300ms)) << "nothing goes out before the result";
  host_sends(ControlMsg::AuthResult{true, 0, answered->host_tag()});
  EXPECT_EQ(viewer_sent(), R"({"type":"hello","name":"Me"})");
  EXPECT_TRUE(context.transfers_enabled->load());
  host_sends(keepalive);

  std::vector<std::string> sent;
  while (auto s = viewer_sent(1s)) sent.push_back(*s);
  auto count = [&](std::string_view type) {
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) {
      return s.find(std::string(R"("type":")") + std::string(type) + "\"") != std::string::npos;
    });
  };
  EXPECT_EQ(count("input"), 1);
  EXPECT_GE(count("request_keyframe"), 1);
  EXPECT_LE(count("request_keyframe"), 3);
  ASSERT_EQ(count("clipboard"), 1);
  EXPECT_NE(
      std::find_if(sent.begin(), sent.end(), [](auto& s) { return s.find("aaaa") != std::string::npos; }),
      sent.end());

  {
    auto lock = context.shared->lock();
    EXPECT_TRUE(context.shared->state.is_connected());
    EXPECT_TRUE(context.shared->displays.empty());
    EXPECT_FALSE(context.shared->notice);
  }

  channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Close, {}, false});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(end_text(*result), remote_ended_text);
  EXPECT_EQ(result->reason, EndReason::HostLeft);
}

TEST_F(ControlLoopTest, TheHostsWordThatItsUserEndedTheSessionCountsOnlyOnceTheHostIsProven) {
  const std::string word(protocol::ended_by_user_message);
  const auto say_ended = [&] {
    channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Message, {word.begin(), word.end()}, true});
  };
  // Before the host has proved the password, the word is dropped like any unknown message.
  say_ended();
  auto answered = challenge("k7p2qx");
  ASSERT_TRUE(answered && answered->proof_passes());
  say_ended();
  host_sends(ControlMsg::AuthResult{true, 0, answered->host_tag()});
  ASSERT_EQ(viewer_sent(), R"({"type":"hello","name":"Me"})");

  say_ended();
  auto result = end_result();
  ASSERT_TRUE(result);
  const std::string text = end_text(*result);
  EXPECT_EQ(text, ended_by_host_user_text);
  EXPECT_EQ(result->reason, EndReason::EndedByHostUser);
}

TEST_F(ControlLoopTest, AChallengeOfBothPasswordKindsIsAnsweredOnce) {
  // The host has a lasting password: it offers the one-time password first, then the lasting one.
  auto started = protocol::HostPake::start(
      {{protocol::PasswordKind::Session, "zzzzzz"},
       {protocol::PasswordKind::Fixed, protocol::fixed_secret("k7p2qx", "123456789")}});
  host_sends(ControlMsg::Challenge{"n", started.offers});
  auto sent = viewer_sent();
  ASSERT_TRUE(sent);
  auto msg = protocol::read_control(*sent);
  ASSERT_TRUE(msg && std::holds_alternative<ControlMsg::AuthPake>(*msg));
  const auto& replies = std::get<ControlMsg::AuthPake>(*msg).replies;
  ASSERT_EQ(replies.size(), 2u);
  auto accepted = std::move(started.pake).finish(replies, binding_text);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind, protocol::PasswordKind::Fixed);
  host_sends(ControlMsg::AuthResult{true, 0, accepted->host_proof});
  EXPECT_EQ(viewer_sent(), R"({"type":"hello","name":"Me"})");
}

// Every reply is one password guess for the host: a challenge that would give it more than one
// guess per password kind, or a second challenge, ends the session before anything more goes
// out, and the window does not come back by itself to give it more.
TEST_F(ControlLoopTest, AChallengeThatWouldGiveTheHostMoreGuessesEndsTheSession) {
  using protocol::PasswordKind;
  const auto offers = [](std::vector<PasswordKind> kinds) {
    std::vector<std::pair<PasswordKind, std::string>> passwords;
    for (auto kind : kinds) passwords.emplace_back(kind, "guess" + std::to_string(passwords.size()));
    return ControlMsg::Challenge{"n", protocol::HostPake::start(passwords).offers};
  };
  const auto written = [](const ControlMsg& msg) { return protocol::write_control(msg); };
  const std::string honest_offer =
      protocol::HostPake::start({{PasswordKind::Session, "k7p2qx"}}).offers[0].msg;
  enum class Before { Nothing, Answered, Accepted };
  struct Case {
    const char* what;
    Before before;
    std::string challenge;  // as the host sends it
  };
  const Case cases[] = {
      {"two offers of the session kind", Before::Nothing,
       written(offers({PasswordKind::Session, PasswordKind::Session}))},
      {"two offers of the fixed kind", Before::Nothing,
       written(offers({PasswordKind::Fixed, PasswordKind::Fixed}))},
      {"three offers", Before::Nothing,
       written(offers({PasswordKind::Session, PasswordKind::Fixed, PasswordKind::Session}))},
      {"300 offers", Before::Nothing, written(offers(std::vector<PasswordKind>(300, PasswordKind::Session)))},
      {"an offer of a kind this side does not know", Before::Nothing,
       R"({"type":"challenge","nonce":"n","pake":[{"kind":"session","msg":")" + honest_offer +
           R"("},{"kind":"other","msg":")" + honest_offer + R"("}]})"},
      {"a challenge that does not read", Before::Nothing, R"(["challenge"])"},
      {"a second challenge before the result", Before::Answered, written(offers({PasswordKind::Session}))},
      {"a second challenge after acceptance", Before::Accepted, written(offers({PasswordKind::Session}))},
      {"a second challenge that does not read, after acceptance", Before::Accepted,
       R"({"type":"challenge"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    input.send(protocol::InputEvent::Text{"typed"});
    if (c.before == Before::Answered) {
      ASSERT_TRUE(challenge("k7p2qx"));
    }
    if (c.before == Before::Accepted) {
      accept();
      ASSERT_EQ(viewer_sent(), R"({"type":"hello","name":"Me"})");
      ASSERT_TRUE(viewer_sent()) << "the input typed before acceptance";
    }
    channel->to_viewer.send(
        ChannelEvent{ChannelEvent::Kind::Message, {c.challenge.begin(), c.challenge.end()}, true});

    auto result = end_result();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(end_text(*result), unchecked_challenge_text);
    EXPECT_EQ(result->reason, EndReason::HostUnproven);
    // The loop sends before it ends, so whatever it sent is here already.
    EXPECT_FALSE(viewer_sent(0ms)) << "no reply and nothing else";
    if (c.before != Before::Accepted) {
      EXPECT_FALSE(context.transfers_enabled->load());
    }
  }
}

TEST_F(ControlLoopTest, ChallengeWithoutKeyExchangeAsksForAnUpdate) {
  host_sends(ControlMsg::Challenge{"n", {}});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(end_text(*result), old_host_text);
  EXPECT_FALSE(viewer_sent(200ms)) << "no auth_pake and no auth_response";
}

TEST_F(ControlLoopTest, SuccessAnsweringNoProofEndsTheSession) {
  host_sends(ControlMsg::AuthResult{true, 0, {}});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(end_text(*result), unexpected_result_text);
  EXPECT_EQ(result->reason, EndReason::HostUnproven);
  auto lock = context.shared->lock();
  EXPECT_FALSE(context.shared->state.is_connected());
  EXPECT_FALSE(context.transfers_enabled->load());
}

// A host that accepts without proving that it knows the password gets nothing from this side:
// no hello, no input or other command held for it, no transfers, and nothing it says is taken.
TEST_F(ControlLoopTest, AHostThatCannotProveThePasswordGetsNothing) {
  struct Case {
    const char* what;
    std::string host_password;  // the password the host runs the exchange with
    std::function<std::string(const Answered&)> tag;
  };
  const Case cases[] = {
      {"a host that accepts any proof", "zzzzzz", [](const Answered& a) { return a.host_tag(); }},
      {"no tag (a host built without it)", "k7p2qx", [](const Answered&) { return std::string(); }},
      {"a tag for another binding", "k7p2qx", [](const Answered& a) { return a.host_tag("aa:bb|ee:ff"); }},
      {"a truncated tag", "k7p2qx", [](const Answered& a) { return a.host_tag().substr(0, 62); }},
      {"the viewer's own tag copied back", "k7p2qx", [](const Answered& a) { return a.reply.proof; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    input.send(protocol::InputEvent::Text{"secret typed early"});
    chat.send("early chat");
    host_sends(ControlMsg::Hello{"Impostor", "macos", true, true});
    auto answered = challenge(c.host_password);
    ASSERT_TRUE(answered && answered->key);
    host_sends(ControlMsg::AuthResult{true, 0, c.tag(*answered)});
    host_sends(ControlMsg::Hello{"Impostor", "macos", true, true});
    host_sends(ControlMsg::Notice{"notice"});
    host_sends(ControlMsg::Chat{"chat"});

    auto result = end_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(end_text(*result), unproven_host_text);
    EXPECT_EQ(result->reason, EndReason::HostUnproven);
    EXPECT_EQ(end_text(*result).find("ended the session"), std::string::npos);
    EXPECT_FALSE(viewer_sent(200ms)) << "nothing but the proof goes out";
    EXPECT_FALSE(context.transfers_enabled->load());
    auto lock = context.shared->lock();
    EXPECT_FALSE(context.shared->state.is_connected());
    EXPECT_FALSE(context.shared->hello_seen);
    EXPECT_FALSE(context.shared->peer);
    EXPECT_FALSE(context.shared->notice);
    EXPECT_TRUE(context.shared->chat.empty());
  }
}

}  // namespace
