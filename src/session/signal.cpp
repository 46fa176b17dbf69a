#include "session/signal.hpp"

#include "core/utf8.hpp"
#include "session/server_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string_view>

namespace tovanel::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::Error;
using core::Result;

bool server_set(std::string_view server) {
  server = core::utf8::trim_white_space(server);
  if (server.empty()) return false;
  if (server != DEFAULT_SERVER_URL) return true;
  const auto built_in = parse_server_address(DEFAULT_SERVER_URL);
  if (!built_in) return false;
  const std::string_view host = built_in->host;
  return host != "example" && !host.ends_with(".example");
}

namespace {

constexpr const char* unreachable = "connection refused or unreachable";

// The Host header's value.
std::string host_header(const ServerAddress& a) {
  return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The two halves of the link share one stream on one strand: one read and one write may be
// outstanding at a time, which is all the two tasks ever do.
template <class Stream>
asio::awaitable<void> writer_task(std::shared_ptr<Stream> ws, core::Receiver<protocol::ClientMsg> outgoing) {
  for (;;) {
    auto msg = co_await outgoing.receive();
    if (!msg) break;
    std::string text = protocol::write_compact(*msg);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  // Also after a failed send: the close frame may still get through, and its failure changes
  // nothing.
  co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
asio::awaitable<void> reader_task(std::shared_ptr<Stream> ws, core::Sender<protocol::ServerMsg> incoming) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (!ws->got_text()) continue;
    auto msg = protocol::read_server_msg(beast::buffers_to_string(buffer.data()));
    if (!msg) continue;
    // The owner has let go of the link: nothing more is read.
    if (!incoming.send(std::move(msg).value())) break;
  }
}

template <class Stream>
SignalLink start_tasks(std::shared_ptr<Stream> ws) {
  auto [out_tx, out_rx] = core::make_queue<protocol::ClientMsg>();
  auto [in_tx, in_rx] = core::make_queue<protocol::ServerMsg>();
  auto ex = ws->get_executor();
  asio::co_spawn(ex, writer_task(ws, std::move(out_rx)), asio::detached);
  asio::co_spawn(ex, reader_task(ws, std::move(in_tx)), asio::detached);
  return SignalLink{std::move(out_tx), std::move(in_rx)};
}

// The error of a step: a time-out of the deadline, or the step's own failure. A step that the
// expiring deadline cancelled can report "operation aborted" rather than a time-out, depending
// on which completed first; past the deadline both mean that time ran out.
Error step_error(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline) {
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) return Error("timed out");
  // The system's own words for these ("Connection refused") would only say the same again.
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable)
    return Error(unreachable);
  return Error(ec.message()).context(unreachable);
}

// A TLS handshake that failed over the server's certificate says what is wrong with it: made for
// another name, or not leading to a trusted root (with the check's own words). Other failures
// are those of the step.
Error tls_error(SSL* handle, const std::string& host, const boost::system::error_code& ec,
                std::chrono::steady_clock::time_point deadline) {
  const long verdict = SSL_get_verify_result(handle);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return Error("its certificate is not for " + host);
  if (verdict != X509_V_OK)
    return Error(X509_verify_cert_error_string(verdict)).context("its certificate is not trusted");
  return step_error(ec, deadline);
}

template <class Stream>
void use_client_timeouts(Stream& ws) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
}

asio::awaitable<Result<SignalLink>> open_link(const ServerAddress& a,
                                              std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);

  tcp::resolver resolver(strand);
  asio::steady_timer timer(strand, deadline);
  auto resolved = co_await (resolver.async_resolve(a.host, a.port, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::use_awaitable));
  if (resolved.index() == 1) co_return Error("timed out");
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) co_return resolve_error(rec, a.host);

  if (!a.tls) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(strand);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_at(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return step_error(cec, deadline);
    tcp_layer.expires_at(deadline);
    auto [hec] = co_await ws->async_handshake(host_header(a), a.target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return step_error(hec, deadline);
    use_client_timeouts(*ws);
    co_return start_tasks(std::move(ws));
  }

  // The TLS context lives as long as the stream that uses it.
  struct TlsLink {
    ssl::context ctx{ssl::context::tls_client};
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  };
  auto link = std::make_shared<TlsLink>();
  boost::system::error_code ec;
  link->ctx.set_default_verify_paths(ec);
  if (ec) co_return Error(ec.message()).context(unreachable);
  link->ctx.set_verify_mode(ssl::verify_peer);
  link->ws.emplace(strand, link->ctx);
  auto& ws = *link->ws;
  SSL* handle = ws.next_layer().native_handle();
  if (is_ip_address(a.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), a.host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, a.host.c_str());
    SSL_set1_host(handle, a.host.c_str());
  }
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return step_error(cec, deadline);
  tcp_layer.expires_at(deadline);
  auto [tec] =
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) co_return tls_error(handle, a.host, tec, deadline);
  tcp_layer.expires_at(deadline);
  auto [hec] = co_await ws.async_handshake(host_header(a), a.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return step_error(hec, deadline);
  use_client_timeouts(ws);
  // An aliasing pointer keeps the context alive with the stream.
  co_return start_tasks(std::shared_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(link, &ws));
}

}  // namespace

Error resolve_error(const boost::system::error_code& ec, const std::string& host) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data)
    return Error("the name " + host + " could not be found");
  return Error(ec.message()).context(unreachable);
}

asio::awaitable<Result<SignalLink>> connect_signalling(std::string address) {
  auto parsed = parse_server_address(address);
  if (!parsed) co_return std::move(parsed).error();
  co_return co_await open_link(*parsed, std::chrono::steady_clock::now() + signalling_connect_limit);
}

}  // namespace tovanel::session
