/*
 * Speaks WebSocket to a signalling server from a single thread: nothing moves on the link unless a
 * call such as send or receive runs the io_context. The constructor connects, shakes hands and
 * starts a read that renews itself after each message. Every later call drives the same loop
 * through run_until, so texts that arrive during a send queue up in State for a later receive.
 */
#include "support/raw_signalling.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <stdexcept>

namespace tovanel::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ws is built on io, so io has to stay declared before it. closed is set once a read fails, and no
// read is started after that.
struct RawSignalClient::State {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  bool closed = false;

  // One read is always pending; each text that arrives is kept for `receive`.
  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed = true;
        return;
      }
      if (ws.got_text()) texts.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer; left in place, this message would be glued to the front
      // of the next.
      buffer.consume(buffer.size());
      read_next();
    });
  }

  // Runs the link's work until `done` holds or `deadline` has passed.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // An io_context that has run out of work stays stopped, and would run nothing more without a
      // restart.
      io.restart();
      // Nothing left to wait for once the link has gone.
      if (io.run_one_for(deadline - now) == 0 && closed) return done();
    }
    return true;
  }
};

RawSignalClient::RawSignalClient(const std::string& url) : state_(std::make_unique<State>()) {
  const std::string scheme = "ws://";
  if (!url.starts_with(scheme)) throw std::invalid_argument("not a ws:// address: " + url);
  std::string rest = url.substr(scheme.size());
  std::string path = "/";
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + url);
  const std::string host = rest.substr(0, colon);
  const auto port = static_cast<unsigned short>(std::stoi(rest.substr(colon + 1)));
  tcp::resolver resolver(state_->io);
  asio::connect(state_->ws.next_layer(), resolver.resolve(host, std::to_string(port)));
  state_->ws.handshake(rest, path);
  state_->ws.text(true);
  // Has to follow the handshake, since messages can be read only on an open WebSocket.
  state_->read_next();
}

RawSignalClient::~RawSignalClient() {
  beast::error_code ignored;
  // Drops the TCP connection without a WebSocket close handshake, so the server sees the link end
  // with no close frame.
  state_->ws.next_layer().close(ignored);
}

void RawSignalClient::send(const nlohmann::json& msg) {
  auto text = std::make_shared<std::string>(msg.dump());
  bool written = false;
  beast::error_code failure;
  state_->ws.async_write(asio::buffer(*text), [&, text](beast::error_code ec, std::size_t) {
    failure = ec;
    written = true;
  });
  state_->run_until([&] { return written; }, Clock::now() + std::chrono::seconds(10));
  if (!written) throw std::runtime_error("a message to the signalling server was not written in time");
  if (failure)
    throw std::runtime_error("a message to the signalling server was not written: " + failure.message());
}

void RawSignalClient::send_together(const std::vector<nlohmann::json>& msgs) {
  const int fd = state_->ws.next_layer().native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  // Each send still returns when the socket has taken its bytes; the cork only keeps an unfilled
  // segment from leaving until it is taken off below. Linux holds it for 200 ms at most.
  for (const auto& msg : msgs) send(msg);
  int off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

std::optional<nlohmann::json> RawSignalClient::receive(std::chrono::milliseconds limit) {
  auto& s = *state_;
  if (!s.run_until([&] { return !s.texts.empty() || s.closed; }, Clock::now() + limit)) return std::nullopt;
  // Texts queued before the link closed are still handed out one by one; none is given only after
  // the last.
  if (s.texts.empty()) return std::nullopt;
  auto msg = nlohmann::json::parse(s.texts.front(), nullptr, false);
  s.texts.pop_front();
  return msg;
}

std::optional<nlohmann::json> RawSignalClient::receive_type(std::string_view type,
                                                            std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The limit covers the whole search: with 500 ms given and 200 ms spent on other messages, the
    // next receive gets 300 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = receive(left);
    if (!msg) return std::nullopt;
    // value() throws on anything but an object, so arrays, plain values and discarded texts are
    // sorted out first.
    if (msg->is_object() && msg->value("type", "") == type) return msg;
  }
}

}  // namespace tovanel::testsupport
