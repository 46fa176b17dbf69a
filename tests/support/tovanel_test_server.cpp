// tovanel-test-server: a small signalling server for the integration tests, on 127.0.0.1.
//
//   tovanel-test-server [--port N] [--address IP] [--ice-servers JSON] [--tls-cert FILE --tls-key FILE]
//                       [--state FILE] [--noise] [--no-kept-ids]
//
// Prints "listening PORT" once it accepts connections (port 0 or none: a free port is chosen).
// A wrong argument ends it with one line on standard error and status 2, a failure to start with
// one line and status 1.
// --address listens elsewhere than on 127.0.0.1 (0.0.0.0: every address of the machine), so that
// two computers can use it; the tests never do.
// Hosts register ("register", or "register_kept" with the secret that keeps their ID), viewers
// "connect" by ID and get a session; "signal" is relayed within a session; "bye" or a dropped
// link tells the other side "peer_left". --ice-servers is the JSON array handed out with each
// session. --state keeps the kept IDs and the secrets they are bound to in FILE (written whole
// to a temporary file that is renamed over it, readable by its owner only), so that hosts keep
// their IDs when the server is started again with the same file. --noise sends a text frame that is not JSON,
// a binary frame and a ping before every "registered", as a server with extensions of its own might.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// One connected client, whatever its stream: what the server state needs to talk to it.
struct Client {
  std::function<void(std::string, bool)> send;  // text, binary?
  std::function<void()> ping;
  std::set<std::string> ids;       // IDs registered through this link
  std::set<std::string> sessions;  // sessions this link is part of
};
using ClientPtr = std::shared_ptr<Client>;

struct Session {
  std::weak_ptr<Client> host;
  std::weak_ptr<Client> viewer;
};

struct Server {
  json ice_servers = json::array();
  bool noise = false;
  // Plays a server that does not know "register_kept" and leaves it unanswered.
  bool no_kept_ids = false;
  std::map<std::string, std::weak_ptr<Client>> hosts;  // registered ID -> link
  std::map<std::string, std::string> secrets;          // ID -> identity secret that keeps it
  std::map<std::string, Session> sessions;
  std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t next_session = 1;
  // Where the bindings of kept IDs are kept across runs; empty: in memory only.
  std::string state_file;

  // Reads the kept IDs from `state_file`; a file that is not there yet is written empty, so that
  // a place that cannot be written shows at once. Gives what went wrong, or an empty text.
  std::string load_state() {
    std::ifstream in(state_file, std::ios::binary);
    if (!in) {
      if (errno != ENOENT) return "cannot read the state file " + state_file + ": " + std::strerror(errno);
      const std::string saved = save_state();
      return saved.empty() ? saved : "cannot write the state file " + state_file + ": " + saved;
    }
    std::stringstream text;
    text << in.rdbuf();
    const json state = json::parse(text.str(), nullptr, false);
    if (!state.is_object() || !state.contains("ids") || !state["ids"].is_object())
      return "the state file " + state_file + " holds no kept IDs";
    for (const auto& [id, secret] : state["ids"].items()) {
      if (!secret.is_string()) return "the state file " + state_file + " holds no kept IDs";
      secrets[id] = secret.get<std::string>();
    }
    return {};
  }

  // Writes the kept IDs to a new file beside `state_file`, owner only, and renames it over the
  // state file. Gives what went wrong, or an empty text.
  std::string save_state() {
    if (state_file.empty()) return {};
    const std::string text = json{{"ids", secrets}}.dump(2) + "\n";
    std::string temp = state_file + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::strerror(errno);
    std::size_t written = 0;
    int error = 0;
    while (written < text.size() && error == 0) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n > 0)
        written += static_cast<std::size_t>(n);
      else if (n == 0)
        error = EIO;
      else if (errno != EINTR)
        error = errno;
    }
    if (error == 0 && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) error = errno;
    ::close(fd);
    if (error == 0 && ::rename(temp.c_str(), state_file.c_str()) != 0) error = errno;
    if (error == 0) return {};
    ::unlink(temp.c_str());
    return std::strerror(error);
  }

  std::string new_id() {
    std::uniform_int_distribution<int> d(100000000, 999999999);
    for (;;) {
      std::string id = std::to_string(d(rng));
      if (!hosts.count(id) && !secrets.count(id)) return id;
    }
  }

  void registered(const ClientPtr& c, const std::string& id) {
    hosts[id] = c;
    c->ids.insert(id);
    if (noise) {
      c->send("this is not JSON", false);
      c->send(std::string("\x01\x02\x03", 3), true);
      c->ping();
    }
    c->send(json{{"type", "registered"}, {"id", id}}.dump(), false);
  }

  std::shared_ptr<Client> other_side(const std::string& session, const ClientPtr& c) {
    auto it = sessions.find(session);
    if (it == sessions.end()) return nullptr;
    auto host = it->second.host.lock();
    auto viewer = it->second.viewer.lock();
    if (host == c) return viewer;
    if (viewer == c) return host;
    return nullptr;
  }

  void leave(const std::string& session, const ClientPtr& c) {
    auto other = other_side(session, c);
    if (!other && !sessions.count(session)) return;
    auto it = sessions.find(session);
    if (it->second.host.lock() != c && it->second.viewer.lock() != c) return;
    sessions.erase(it);
    c->sessions.erase(session);
    if (other) {
      other->sessions.erase(session);
      other->send(json{{"type", "peer_left"}, {"session", session}}.dump(), false);
    }
  }

  void handle(const ClientPtr& c, const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
    const std::string type = msg["type"];
    if (type == "register") {
      registered(c, new_id());
    } else if (type == "register_kept") {
      if (no_kept_ids) return;
      if (!msg.contains("secret") || !msg["secret"].is_string()) return;
      std::string secret = msg["secret"];
      std::optional<std::string> id;
      if (msg.contains("id") && msg["id"].is_string()) id = msg["id"].get<std::string>();
      // A kept ID goes only to the secret it was first bound to.
      if (!id || !secrets.count(*id) || secrets[*id] != secret) {
        id = new_id();
        secrets[*id] = secret;
        if (auto error = save_state(); !error.empty())
          std::cerr << "warning: cannot write the state file " << state_file << ": " << error << std::endl;
      }
      registered(c, *id);
    } else if (type == "connect") {
      if (!msg.contains("id") || !msg["id"].is_string()) return;
      auto it = hosts.find(msg["id"].get<std::string>());
      auto host = it == hosts.end() ? nullptr : it->second.lock();
      if (!host) {
        c->send(json{{"type", "error"}, {"message", "No computer with this ID is online"}}.dump(), false);
        return;
      }
      std::string session = "s" + std::to_string(next_session++);
      sessions[session] = Session{host, c};
      host->sessions.insert(session);
      c->sessions.insert(session);
      c->send(json{{"type", "connecting"}, {"session", session}, {"ice_servers", ice_servers}}.dump(), false);
      host->send(json{{"type", "incoming"}, {"session", session}, {"ice_servers", ice_servers}}.dump(),
                 false);
    } else if (type == "signal") {
      if (!msg.contains("session") || !msg["session"].is_string() || !msg.contains("payload")) return;
      if (auto other = other_side(msg["session"], c))
        other->send(json{{"type", "signal"}, {"session", msg["session"]}, {"payload", msg["payload"]}}.dump(),
                    false);
    } else if (type == "bye") {
      if (msg.contains("session") && msg["session"].is_string()) leave(msg["session"], c);
    }
  }

  void gone(const ClientPtr& c) {
    auto sessions_of = c->sessions;
    for (const auto& s : sessions_of) leave(s, c);
    for (const auto& id : c->ids) {
      auto it = hosts.find(id);
      if (it != hosts.end() && it->second.lock() == c) hosts.erase(it);
    }
  }
};

// Frames queued for one client, written one at a time as the stream requires.
template <class Stream>
struct Outbox {
  std::shared_ptr<Stream> ws;
  std::deque<std::pair<std::string, bool>> frames;
  bool writing = false;
  bool closed = false;
  bool ping_due = false;
};

template <class Stream>
asio::awaitable<void> drain(std::shared_ptr<Outbox<Stream>> box) {
  box->writing = true;
  while (!box->closed && (!box->frames.empty() || box->ping_due)) {
    if (box->ping_due) {
      box->ping_due = false;
      auto [ec] = co_await box->ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    auto [text, binary] = std::move(box->frames.front());
    box->frames.pop_front();
    box->ws->binary(binary);
    auto [ec, n] = co_await box->ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  box->writing = false;
}

template <class Stream>
asio::awaitable<void> serve(Server& server, std::shared_ptr<Stream> ws) {
  auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  auto box = std::make_shared<Outbox<Stream>>();
  box->ws = ws;
  auto client = std::make_shared<Client>();
  auto ex = co_await asio::this_coro::executor;
  client->send = [box, ex](std::string text, bool binary) {
    if (box->closed) return;
    box->frames.emplace_back(std::move(text), binary);
    if (!box->writing) asio::co_spawn(ex, drain(box), asio::detached);
  };
  client->ping = [box, ex] {
    if (box->closed) return;
    box->ping_due = true;
    if (!box->writing) asio::co_spawn(ex, drain(box), asio::detached);
  };
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (ws->got_text()) server.handle(client, beast::buffers_to_string(buffer.data()));
  }
  box->closed = true;
  server.gone(client);
}

asio::awaitable<void> listen(Server& server, tcp::acceptor& acceptor, ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    if (tls) {
      using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_shared<Stream>(std::move(socket), *tls);
      asio::co_spawn(
          ex,
          [&server, ws]() -> asio::awaitable<void> {
            auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                                   asio::as_tuple(asio::use_awaitable));
            if (!hec) co_await serve(server, ws);
          },
          asio::detached);
    } else {
      using Stream = websocket::stream<beast::tcp_stream>;
      asio::co_spawn(ex, serve(server, std::make_shared<Stream>(std::move(socket))), asio::detached);
    }
  }
}

constexpr const char* USAGE =
    "usage: tovanel-test-server [--port N] [--address IP] [--ice-servers JSON] "
    "[--tls-cert FILE --tls-key FILE] [--state FILE] [--noise] [--no-kept-ids]\n";

// A wrong argument: one line, status 2, as the program's own command line has it.
int usage_error(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 2;
}

// The server cannot start: one line, status 1.
int start_error(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  return 1;
}

std::optional<unsigned short> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

int main(int argc, char** argv) {
  Server server;
  unsigned short port = 0;
  asio::ip::address address = asio::ip::make_address("127.0.0.1");
  std::string cert, key, state;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (a == "--noise") {
      server.noise = true;
      continue;
    }
    if (a == "--no-kept-ids") {
      server.no_kept_ids = true;
      continue;
    }
    const bool takes_value = a == "--port" || a == "--address" || a == "--ice-servers" || a == "--tls-cert" ||
                             a == "--tls-key" || a == "--state";
    if (!takes_value) return usage_error("unexpected argument '" + a + "'");
    if (i + 1 >= argc) return usage_error("a value is required for '" + a + "'");
    const std::string v = argv[++i];
    const auto invalid = [&](const std::string& why) {
      return usage_error("invalid value '" + v + "' for '" + a + "': " + why);
    };
    if (a == "--port") {
      const auto parsed = parse_port(v);
      if (!parsed) return invalid("not a port number from 0 to 65535");
      port = *parsed;
    } else if (a == "--address") {
      boost::system::error_code bad;
      address = asio::ip::make_address(v, bad);
      if (bad) return invalid("not an IP address");
    } else if (a == "--ice-servers") {
      server.ice_servers = json::parse(v, nullptr, false);
      if (!server.ice_servers.is_array()) return invalid("not a JSON array");
    } else if (a == "--tls-cert") {
      if (v.empty()) return invalid("the file name is empty");
      cert = v;
    } else if (a == "--tls-key") {
      if (v.empty()) return invalid("the file name is empty");
      key = v;
    } else {
      if (v.empty()) return invalid("the file name is empty");
      state = v;
    }
  }
  if (cert.empty() != key.empty()) return usage_error("'--tls-cert' and '--tls-key' are given together");

  if (!state.empty()) {
    server.state_file = state;
    if (auto loaded = server.load_state(); !loaded.empty()) return start_error(loaded);
  }

  asio::io_context io;
  std::optional<ssl::context> tls;
  if (!cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (ec) return start_error("cannot use the TLS certificate " + cert + ": " + ec.message());
    tls->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) return start_error("cannot use the TLS key " + key + ": " + ec.message());
  }
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return start_error("cannot listen on " + address.to_string() + " port " + std::to_string(port) + ": " +
                       ec.message());
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, listen(server, acceptor, tls ? &*tls : nullptr), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });
  io.run();
  return 0;
}
