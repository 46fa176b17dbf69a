// The viewer's control loop on an in-memory control channel: the password exchange, what is
// held back until acceptance, merged key-frame requests and the clipboard size limit.

#include "core/runtime.hpp"
#include "protocol/pake.hpp"
#include "session/viewer/tasks.hpp"
#include "session/viewer/viewer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>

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
  const std::string binding = "aa:bb|cc:dd";
  bool ended_ = false;

  void SetUp() override {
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
    in.binding = binding;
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
    boost::asio::co_spawn(boost::asio::make_strand(rt.io()), viewer_control_loop(std::move(in)), boost::asio::detached);
  }

  void TearDown() override {
    // Ends the loop if a test left it running.
    if (ended_) return;
    channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Close, {}, false});
    EndResult ignored{std::string()};
    end.receive_for(10s, ignored);
  }

  void host_sends(const ControlMsg& msg) {
    auto text = protocol::write_control(msg);
    channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Message, {text.begin(), text.end()}, true});
  }

  std::optional<std::string> viewer_sent(std::chrono::milliseconds limit = 10s) {
    std::string text;
    if (channel->sent.receive_for(limit, text) != core::Receiver<std::string>::Wait::item) return std::nullopt;
    return text;
  }

  std::optional<EndResult> end_result() {
    EndResult r{std::string()};
    if (end.receive_for(10s, r) != core::Receiver<EndResult>::Wait::item) return std::nullopt;
    ended_ = true;
    return r;
  }

  // Answers a challenge for `host_password`; gives whether the viewer's proof passes.
  bool challenge(const std::string& host_password) {
    auto started = protocol::HostPake::start({{protocol::PasswordKind::Session, host_password}});
    host_sends(ControlMsg::Challenge{"n", started.offers});
    auto reply = viewer_sent();
    if (!reply) return false;
    auto msg = protocol::read_control(*reply);
    if (!msg || !std::holds_alternative<ControlMsg::AuthPake>(*msg)) return false;
    return std::move(started.pake).finish(std::get<ControlMsg::AuthPake>(*msg).replies, binding).has_value();
  }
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

  ASSERT_TRUE(challenge("k7p2qx"));
  EXPECT_FALSE(viewer_sent(300ms)) << "nothing goes out before the result";
  host_sends(ControlMsg::AuthResult{true, 0});
  EXPECT_EQ(viewer_sent(), R"({"type":"hello","name":"Me"})");
  EXPECT_TRUE(context.transfers_enabled->load());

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
  EXPECT_NE(std::find_if(sent.begin(), sent.end(), [](auto& s) { return s.find("aaaa") != std::string::npos; }),
            sent.end());

  {
    auto lock = context.shared->lock();
    EXPECT_TRUE(context.shared->state.is_connected());
    EXPECT_TRUE(context.shared->displays.empty());
    EXPECT_FALSE(context.shared->notice);
  }

  // A second challenge after acceptance goes unanswered.
  auto again = protocol::HostPake::start({{protocol::PasswordKind::Session, "k7p2qx"}});
  host_sends(ControlMsg::Challenge{"n2", again.offers});
  EXPECT_FALSE(viewer_sent(300ms));

  channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Close, {}, false});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(end_text(*result), remote_ended_text);
}

TEST_F(ControlLoopTest, TheHostsWordThatItsUserEndedTheSessionEndsItWithItsOwnText) {
  ASSERT_TRUE(challenge("k7p2qx"));
  host_sends(ControlMsg::AuthResult{true, 0});
  ASSERT_TRUE(viewer_sent());  // hello
  const std::string word(protocol::ended_by_user_message);
  channel->to_viewer.send(ChannelEvent{ChannelEvent::Kind::Message, {word.begin(), word.end()}, true});
  auto result = end_result();
  ASSERT_TRUE(result);
  const std::string text = end_text(*result);
  EXPECT_EQ(text, ended_by_host_user_text);
  // Neither of the window's reconnect rules may take it for a passing end.
  EXPECT_EQ(text.find("ended the session"), std::string::npos);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.find("password"), std::string::npos);
}

TEST_F(ControlLoopTest, ChallengeWithoutKeyExchangeAsksForAnUpdate) {
  host_sends(ControlMsg::Challenge{"n", {}});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(end_text(*result), old_host_text);
  EXPECT_FALSE(viewer_sent(200ms)) << "no auth_pake and no auth_response";
}

TEST_F(ControlLoopTest, SuccessAnsweringNoProofEndsTheSession) {
  host_sends(ControlMsg::AuthResult{true, 0});
  auto result = end_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(end_text(*result), unexpected_result_text);
  auto lock = context.shared->lock();
  EXPECT_FALSE(context.shared->state.is_connected());
  EXPECT_FALSE(context.transfers_enabled->load());
}

}  // namespace
