// tovanel-test-server: a small signalling server for the integration tests, on 127.0.0.1.
//
//   tovanel-test-server [--port N] [--address IP] [--ice-servers JSON] [--tls-cert FILE --tls-key FILE]
//                       [--state FILE] [--max-kept-ids N] [--noise] [--no-kept-ids]
//
// Prints "listening PORT" once it accepts connections (port 0 or none: a free port is chosen).
// A wrong argument ends it with one line on standard error and status 2, a failure to start with
// one line and status 1.
// --address listens elsewhere than on 127.0.0.1 (0.0.0.0: every address of the machine), so that
// two computers can use it; the tests never do.
// Hosts register ("register", or "register_kept" with the secret that keeps their ID), viewers
// "connect" by ID and get a session; "signal" is relayed within a session; "bye" or a dropped
// link tells the other side "peer_left". A host whose ID another connection registers under (a
// second process or computer with the same identity) is told so with an "error" before the ID
// goes over, and keeps its link without the ID. --ice-servers is the JSON array handed out with
// each session. --noise sends a text frame that is not JSON, a binary frame and a ping before every
// "registered", as a server with extensions of its own might.
//
// --state keeps the kept IDs and the secrets they are bound to in FILE, so that hosts keep their
// IDs when the server is started again with the same file. When FILE is a symbolic link, the
// server keeps the file it leads to and leaves the link in place. The file is replaced whole, as
// the program replaces its own files (a temporary file beside it, readable by its owner only,
// synced and renamed over it, then the folder synced). The writes happen on a thread of their
// own: a new kept ID is answered once it is in the file, while other clients are served on;
// registrations that arrive during a write share the next one. A write that fails answers its
// registrations with an "error" and forgets their bindings. FILE.lock beside the file stays
// locked (flock) while the server runs, so that a second server refuses the same file, also
// through a link. At most --max-kept-ids IDs (100000 unless set lower) are kept; past that a
// "register_kept" for a new one gets only an "error". A host that hears only the error asks with
// "register", a few seconds later, for an ID that is not kept.

#include "core/files.hpp"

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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

using KeptIds = std::map<std::string, std::string>;  // kept ID -> the identity secret it is bound to

// What a host hears when its new kept ID could not be written; it then asks for an ID that is not
// kept, as it does after a full server's error.
constexpr const char* NOT_WRITTEN =
    "This server cannot write its state file now and keeps no new ID: this computer gets an ID that is "
    "not kept.";

// How many kept IDs the server holds at most, unless --max-kept-ids sets fewer. With IDs of nine
// digits and secrets of some 64 characters the state file stays near 10 MB, and a write of it
// well under a second.
constexpr std::size_t MAX_KEPT_IDS = 100000;

// The most a state file may hold when read: kept IDs at their most take some 10 MB, and a file
// far larger is not one this server wrote.
constexpr std::size_t MAX_STATE_BYTES = std::size_t{256} << 20;

// How many symbolic links are followed to the state file, as many as the system follows.
constexpr int MAX_LINKS = 40;

std::string error_text(int error) {
  return std::strerror(error);
}

// Replaces `file` with `ids`, readable by its owner only. Gives what went wrong, or an empty text.
std::string write_state(const std::string& file, const KeptIds& ids) {
  const auto written = tovanel::core::replace_private_file(file, json{{"ids", ids}}.dump(2) + "\n");
  return written ? std::string() : written.error().root();
}

// Follows the symbolic links at `file`'s place to the file they lead to, which need not be there
// yet, and sets `file` to it. Gives the system's error, or 0.
int follow_links(std::string& file) {
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (links == MAX_LINKS) return ELOOP;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(file, ec);
    if (ec) return ec.value();
    file = target.is_absolute() ? target.string()
                                : (std::filesystem::path(file).parent_path() / target).string();
  }
}

// The state file, taken for the life of the server.
class StateFile {
 public:
  StateFile() = default;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Takes the file `given` leads to: refuses a folder or a file that another server holds, removes
  // what an interrupted write left, reads the kept IDs into `ids` (a file that is not there yet,
  // or an empty one, holds none) and writes them back, so that a file it cannot write stops it
  // now rather than at the first kept ID. Gives the reason it cannot be used, or an empty text.
  std::string open(const std::string& given, KeptIds& ids) {
    if (given.ends_with('/')) return "the state file " + given + " names a folder, not a file";
    path_ = given;
    if (const int error = follow_links(path_); error != 0)
      return "cannot read the state file " + given + ": " + error_text(error);
    const std::string& file = path_;
    struct stat st {};
    bool exists = ::stat(file.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return "cannot read the state file " + file + ": " + error_text(errno);
    if (exists && S_ISDIR(st.st_mode)) return "the state file " + file + " is a folder, not a file";
    if (exists && !S_ISREG(st.st_mode)) return "the state file " + file + " is not a regular file";

    // The lock is on a file of its own, since every write puts a new file in the state file's
    // place; beside the file the links lead to, so that every path to that file meets it.
    const std::string lock = file + ".lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return "cannot write the state file " + file + ": " + error_text(errno);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return "the state file " + file + " is in use by another server; give each server its own file";
      return "cannot lock the state file " + file + ": " + error_text(errno);
    }

    // Whether it is there is asked again under the lock: a server that held the file until now
    // may have written it meanwhile.
    exists = ::stat(file.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return "cannot read the state file " + file + ": " + error_text(errno);
    tovanel::core::remove_replacement_leftovers(file);
    if (exists) {
      if (auto read = read_ids(ids); !read.empty()) return read;
      // A file made read-only is not taken, though replacing it would succeed.
      if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
        return "cannot write the state file " + file + ": " + error_text(errno);
    }
    if (auto written = write_state(file, ids); !written.empty())
      return "cannot write the state file " + file + ": " + written;
    return {};
  }

  // The file the server keeps, the links followed.
  const std::string& path() const { return path_; }

 private:
  std::string read_ids(KeptIds& ids) {
    const auto read = tovanel::core::read_small_file(path_, MAX_STATE_BYTES);
    if (read.state != tovanel::core::ReadState::Read)
      return "cannot read the state file " + path_ + ": " + read.why;
    // An empty file, as `touch` leaves it, holds no IDs yet.
    if (read.text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    const auto not_state = [&](const std::string& why) {
      return "the file " + path_ + " cannot be read as a state file: " + why;
    };
    const json state = json::parse(read.text, nullptr, false);
    if (state.is_discarded()) return not_state("it is not valid JSON");
    if (!state.is_object() || !state.contains("ids") || !state["ids"].is_object())
      return not_state("it has no \"ids\" object of kept IDs");
    for (const auto& [id, secret] : state["ids"].items()) {
      if (!secret.is_string()) return not_state("the secret of the kept ID " + id + " is not a text");
      ids[id] = secret.get<std::string>();
    }
    return {};
  }

  std::string path_;
  int lock_fd_ = -1;
};

// Writes the state file on a thread of its own. The serving thread hands over each new binding
// with what to do once it is in the file, or once writing it failed; the writer takes every
// binding waiting at once, so that a burst of registrations costs about one write.
class StateWriter {
 public:
  // Given an empty text once the binding is in the file, else what went wrong.
  using Done = std::function<void(const std::string& error)>;

  StateWriter(std::string file, KeptIds ids) : file_(std::move(file)), ids_(std::move(ids)) {
    thread_ = std::thread([this] { run(); });
  }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;
  // Ends the thread once the write under way is done. Bindings still waiting are not written:
  // their registrations were never answered, so no host holds those IDs.
  ~StateWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // `done` runs on the writer's thread once the binding is written, or its write failed.
  void add(std::string id, std::string secret, Done done) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(Change{std::move(id), std::move(secret), std::move(done)});
    }
    wake_.notify_one();
  }

 private:
  struct Change {
    std::string id;
    std::string secret;
    Done done;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty() || stopping_; });
      if (stopping_) return;
      std::vector<Change> batch = std::exchange(pending_, {});
      lock.unlock();
      for (auto& change : batch) ids_[change.id] = std::move(change.secret);
      const std::string error = write_state(file_, ids_);
      if (!error.empty()) {
        // The file holds none of them, and the next write must not bring them in later.
        for (const auto& change : batch) ids_.erase(change.id);
        std::cerr << "warning: cannot write the state file " << file_ << ": " << error
                  << "; new kept IDs refused: " << batch.size() << std::endl;
      }
      for (auto& change : batch) change.done(error);
      lock.lock();
    }
  }

  const std::string file_;
  KeptIds ids_;  // the writer's own copy, as in the file
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Change> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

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
  std::size_t max_kept_ids = MAX_KEPT_IDS;
  std::map<std::string, std::weak_ptr<Client>> hosts;  // registered ID -> link
  KeptIds secrets;                                     // ID -> identity secret that keeps it
  std::map<std::string, Session> sessions;
  std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t next_session = 1;
  // Where the serving goes on; the state writer's answers come back to it.
  asio::io_context* io = nullptr;
  // Keeps the kept IDs in the state file; none: in memory only.
  StateWriter* writer = nullptr;

  std::string new_id() {
    std::uniform_int_distribution<int> d(100000000, 999999999);
    for (;;) {
      std::string id = std::to_string(d(rng));
      if (!hosts.count(id) && !secrets.count(id)) return id;
    }
  }

  // What a host hears when another connection registers under its ID.
  static constexpr std::string_view ID_TAKEN =
      "This computer's ID was taken by another computer or program that came online with the same "
      "identity: connections to the ID now reach it instead of this computer.";

  // Gives `id` to `c`. A host that held it on another link is told first, and from then on holds
  // no ID there.
  void registered(const ClientPtr& c, const std::string& id) {
    if (auto earlier = hosts.count(id) ? hosts[id].lock() : nullptr; earlier && earlier != c) {
      earlier->ids.erase(id);
      earlier->send(json{{"type", "error"}, {"message", std::string(ID_TAKEN)}}.dump(), false);
    }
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
      if (id && secrets.count(*id) && secrets[*id] == secret) {
        registered(c, *id);
        return;
      }
      // Past the limit only the error answers: a host that hears nothing more asks for an ID with
      // "register" a few seconds later and knows then that it is not kept. An ID sent now would
      // pass for a kept one.
      if (secrets.size() >= max_kept_ids) {
        c->send(json{{"type", "error"},
                     {"message", "This server keeps at most " + std::to_string(max_kept_ids) +
                                     " IDs and has no room for another one: this computer gets an ID "
                                     "that is not kept."}}
                    .dump(),
                false);
        return;
      }
      id = new_id();
      secrets[*id] = secret;
      if (!writer) {
        registered(c, *id);
        return;
      }
      // Answered once the binding is in the file, so that a host never holds an ID that a
      // restarted server no longer knows; other clients are served meanwhile. A binding the file
      // does not hold is forgotten, and only the error answers, as on a full server.
      writer->add(*id, secret, [this, weak = std::weak_ptr<Client>(c), id = *id](const std::string& error) {
        asio::post(*io, [this, weak, id, written = error.empty()] {
          if (!written) secrets.erase(id);
          auto client = weak.lock();
          if (!client) return;
          if (written)
            registered(client, id);
          else
            client->send(json{{"type", "error"}, {"message", NOT_WRITTEN}}.dump(), false);
        });
      });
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
    "[--tls-cert FILE --tls-key FILE] [--state FILE] [--max-kept-ids N] [--noise] [--no-kept-ids]\n"
    "  --max-kept-ids N  keep at most N IDs (from 0 to 100000, the default), for tests of a full server\n";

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

std::optional<std::size_t> parse_count(const std::string& text, std::size_t most) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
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
                             a == "--tls-key" || a == "--state" || a == "--max-kept-ids";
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
    } else if (a == "--max-kept-ids") {
      const auto parsed = parse_count(v, MAX_KEPT_IDS);
      if (!parsed) return invalid("not a number from 0 to " + std::to_string(MAX_KEPT_IDS));
      server.max_kept_ids = *parsed;
    } else {
      if (v.empty()) return invalid("the file name is empty");
      state = v;
    }
  }
  if (cert.empty() != key.empty()) return usage_error("'--tls-cert' and '--tls-key' must be given together");

  asio::io_context io;
  server.io = &io;
  StateFile state_file;
  std::optional<StateWriter> writer;
  if (!state.empty()) {
    if (auto opened = state_file.open(state, server.secrets); !opened.empty()) return start_error(opened);
    writer.emplace(state_file.path(), server.secrets);
    server.writer = &*writer;
  }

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
  // Taken before "listening" shows, so that a signal right after it still ends the server in order.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, listen(server, acceptor, tls ? &*tls : nullptr), asio::detached);
  io.run();
  return 0;
}
