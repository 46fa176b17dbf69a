#include "core/runtime.hpp"
#include "session/signal.hpp"
#include "session/waits.hpp"
#include "support/desktop.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace tovanel;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using protocol::ClientMsg;
using protocol::ServerMsg;
namespace fs = std::filesystem;

TEST(ChildProcess, ReadsLinesAndReportsExit) {
  auto p = ChildProcess::start({"sh", "-c", "echo one; echo two; exit 3"});
  EXPECT_EQ(p.read_line(5s), "one");
  EXPECT_EQ(p.wait_for_line("tw", 5s), "two");
  EXPECT_EQ(p.wait_exit(5s), 3);
}

TEST(ChildProcess, StopEndsTheWholeGroup) {
  auto p = ChildProcess::start({"sh", "-c", "sleep 100 & echo started; wait"});
  ASSERT_TRUE(p.wait_for_line("started", 5s));
  p.stop(1s);
  EXPECT_FALSE(p.running());
}

TEST(Desktop, PrivateXvfbAndPulseServersAnswer) {
  XvfbServer x(640, 480);
  EXPECT_EQ(x.run("xdpyinfo >/dev/null 2>&1"), 0);
  PulseServer pulse;
  std::string cmd = "PULSE_SERVER=" + pulse.server() + " pactl get-default-sink | grep -qx spk";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The kept IDs of a state file, ID -> secret; none when it does not read as a state file.
std::optional<std::map<std::string, std::string>> kept_ids(const std::string& path) {
  const auto state = nlohmann::json::parse(read_text(path), nullptr, false);
  if (!state.is_object() || !state.contains("ids") || !state["ids"].is_object()) return std::nullopt;
  return state["ids"].get<std::map<std::string, std::string>>();
}

// One client of the test server, through the program's own signalling link.
class ServerClient {
 public:
  explicit ServerClient(const TestServer& server) {
    auto link = run_to_end(rt_, [url = server.url()] { return session::connect_signalling(url); });
    if (link) link_ = std::move(*link);
  }
  bool connected() const { return link_.has_value(); }
  void send(ClientMsg msg) { link_->outgoing.send(std::move(msg)); }
  std::optional<ServerMsg> next() { return receive_within(link_->incoming, 20s); }

  // Sends "register_kept" and gives the ID of the "registered" that answers it, or an empty text.
  std::string register_kept(std::optional<std::string> id, const std::string& secret) {
    send(ClientMsg::RegisterKept{std::move(id), secret});
    return registered_id(next());
  }

  static std::string registered_id(const std::optional<ServerMsg>& msg) {
    if (!msg || !std::holds_alternative<ServerMsg::Registered>(*msg)) return {};
    return std::get<ServerMsg::Registered>(*msg).id;
  }

 private:
  core::Runtime rt_{1};
  std::optional<session::SignalLink> link_;
};

// Ends the server as an operator would, with SIGTERM, and gives its exit status.
std::optional<int> terminate(TestServer& server) {
  ::kill(server.process.pid(), SIGTERM);
  return server.process.wait_exit(20s);
}

}  // namespace

// The test server refuses a wrong argument with one line and status 2, and says in one line,
// with status 1, why it cannot start; it never aborts. A state file it can use (none yet, empty,
// or one it wrote) starts it, and only it: a second server on the same file is refused while the
// first runs, also when it comes through a symbolic link.
TEST(TestServer, StartsOrSaysInOneLineWhyNot) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string garbage = d + "/garbage";
  write_text(garbage, "not a certificate, not a key, not a state");
  TestServer running;
  const std::string busy = std::to_string(running.port);
  const std::string held = d + "/held.json";
  TestServer holder({"--state", held});
  const std::string held_link = d + "/held-link.json";
  fs::create_symlink("held.json", held_link);

  // A folder the server may not write in. Permissions do not stop root, which may not create
  // files in /sys either.
  fs::create_directories(d + "/locked");
  write_text(d + "/locked/state.json", R"({"ids": {}})");
  write_text(d + "/locked/state.json.lock", "");
  ::chmod((d + "/locked").c_str(), 0500);
  const bool permissions_apply = ::access((d + "/locked").c_str(), W_OK) != 0;
  const std::string unwritable = permissions_apply ? d + "/locked/state.json" : "/sys/tovanel-state.json";

  const std::string not_state = d + "/not-state.json";
  write_text(not_state, R"({"ids": ["123456789"]})");
  const std::string touched = d + "/touched.json";
  write_text(touched, "");
  const std::string good = d + "/good.json";
  write_text(good, R"({"ids": {"123456789": "secret-a"}})");
  // What an interrupted write leaves beside the state file, and names that are not the server's.
  const auto leftovers = {"good.json.0123456789abcdef.tmp", "good.json.ffffffffffffffff.tmp"};
  const auto others = {"good.json.backup", "good.json.0123456789abcde.tmp", "good.json.0123456789ABCDEF.tmp",
                       "other.json.0123456789abcdef.tmp"};
  for (const std::string name : leftovers) write_text(d + "/" + name, "{");
  for (const std::string name : others) write_text(d + "/" + name, "kept");
  // A link to a file that is not there yet: the server makes that file and keeps the link.
  const std::string link = d + "/link.json";
  fs::create_symlink("linked.json", link);

  struct Case {
    std::vector<std::string> args;
    int status;  // 0: it starts, and `check` looks at it running
    std::string err;
    std::function<void(TestServer&)> check = {};
  } cases[] = {
      {{"--port", "abc"}, 2, "error: invalid value 'abc' for '--port': not a port number from 0 to 65535\n"},
      {{"--port", "70000"},
       2,
       "error: invalid value '70000' for '--port': not a port number from 0 to 65535\n"},
      {{"--port"}, 2, "error: a value is required for '--port'\n"},
      {{"--bogus"}, 2, "error: unexpected argument '--bogus'\n"},
      {{"--address", "localhost"},
       2,
       "error: invalid value 'localhost' for '--address': not an IP address\n"},
      {{"--ice-servers", "{}"}, 2, "error: invalid value '{}' for '--ice-servers': not a JSON array\n"},
      {{"--tls-cert", garbage}, 2, "error: '--tls-cert' and '--tls-key' must be given together\n"},
      {{"--tls-key", garbage}, 2, "error: '--tls-cert' and '--tls-key' must be given together\n"},
      {{"--max-kept-ids", "100001"},
       2,
       "error: invalid value '100001' for '--max-kept-ids': not a number from 0 to 100000\n"},
      {{"--port", busy}, 1, "Error: cannot listen on 127.0.0.1 port " + busy + ": Address already in use\n"},
      {{"--tls-cert", d + "/none.pem", "--tls-key", garbage},
       1,
       "Error: cannot use the TLS certificate " + d + "/none.pem: "},
      {{"--state", garbage},
       1,
       "Error: the file " + garbage + " cannot be read as a state file: it is not valid JSON\n"},
      {{"--state", not_state},
       1,
       "Error: the file " + not_state +
           " cannot be read as a state file: it has no \"ids\" object of kept IDs\n"},
      {{"--state", d}, 1, "Error: the state file " + d + " is a folder, not a file\n"},
      {{"--state", held},
       1,
       "Error: the state file " + held + " is in use by another server; give each server its own file\n"},
      {{"--state", held_link},
       1,
       "Error: the state file " + held + " is in use by another server; give each server its own file\n"},
      {{"--state", d + "/no folder/state.json"},
       1,
       "Error: cannot write the state file " + d + "/no folder/state.json: No such file or directory\n"},
      {{"--state", unwritable}, 1, "Error: cannot write the state file " + unwritable + ": "},
      {{"--state", touched},
       0,
       "",
       [&](TestServer& server) {
         ServerClient client(server);
         ASSERT_TRUE(client.connected());
         const std::string id = client.register_kept(std::nullopt, "secret-t");
         EXPECT_EQ(kept_ids(touched), (std::map<std::string, std::string>{{id, "secret-t"}}));
       }},
      {{"--state", link},
       0,
       "",
       [&](TestServer& server) {
         ServerClient client(server);
         ASSERT_TRUE(client.connected());
         const std::string id = client.register_kept(std::nullopt, "secret-l");
         EXPECT_TRUE(fs::is_symlink(link));
         EXPECT_EQ(kept_ids(d + "/linked.json"), (std::map<std::string, std::string>{{id, "secret-l"}}));
         EXPECT_TRUE(fs::exists(d + "/linked.json.lock"));
       }},
      {{"--state", good},
       0,
       "",
       [&](TestServer& server) {
         for (const std::string name : leftovers) EXPECT_FALSE(fs::exists(d + "/" + name)) << name;
         for (const std::string name : others) EXPECT_EQ(read_text(d + "/" + name), "kept") << name;

         // The kept ID in the file, and one given now, outlast a restart on the same file.
         std::string given;
         {
           ServerClient client(server);
           ASSERT_TRUE(client.connected());
           EXPECT_EQ(client.register_kept("123456789", "secret-a"), "123456789");
           given = client.register_kept(std::nullopt, "secret-b");
           ASSERT_FALSE(given.empty());
           EXPECT_NE(client.register_kept("123456789", "secret-b"), "123456789");
         }
         EXPECT_EQ(terminate(server), 0);
         EXPECT_EQ(fs::status(good).permissions(), fs::perms::owner_read | fs::perms::owner_write);
         TestServer again({"--state", good});
         ServerClient client(again);
         ASSERT_TRUE(client.connected());
         EXPECT_EQ(client.register_kept("123456789", "secret-a"), "123456789");
         EXPECT_EQ(client.register_kept(given, "secret-b"), given);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.status == 0) {
      TestServer server(c.args);
      c.check(server);
      continue;
    }
    std::vector<std::string> argv{built_program("tests/support/tovanel-test-server")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished r = run_to_end(argv, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  ::chmod((d + "/locked").c_str(), 0700);

  // The first server's lock goes with it.
  EXPECT_EQ(terminate(holder), 0);
  TestServer after({"--state", held});
}

// A new kept ID that cannot be written to the state file is refused with an error, as a full
// server refuses it, and forgotten: the file, once it can be written again, holds only the IDs
// that were answered.
TEST(TestServer, AKeptIdThatCannotBeWrittenIsRefusedAndForgotten) {
  TempDir dir;
  const std::string state = dir.path() + "/state.json";
  const std::string log = dir.path() + "/server.log";
  ChildProcess::Options options;
  options.stderr_path = log;
  TestServer server({"--state", state}, options);
  ServerClient client(server);
  ASSERT_TRUE(client.connected());
  const std::string first = client.register_kept(std::nullopt, "secret-1");
  ASSERT_FALSE(first.empty());

  // A folder that is not empty in the file's place: no write can be renamed over it, not even
  // one by root.
  fs::remove(state);
  fs::create_directories(state + "/in the way");
  client.send(ClientMsg::RegisterKept{std::nullopt, "secret-2"});
  EXPECT_EQ(client.next(),
            ServerMsg(ServerMsg::Error{"This server cannot write its state file now and keeps no "
                                       "new ID: this computer gets an ID that is not kept."}));
  // Answered in order: nothing else came for that registration.
  client.send(ClientMsg::Connect{"000000000"});
  EXPECT_EQ(client.next(), ServerMsg(ServerMsg::Error{"No computer with this ID is online"}));

  fs::remove_all(state);
  const std::string third = client.register_kept(std::nullopt, "secret-3");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(client.register_kept(first, "secret-1"), first);
  EXPECT_EQ(kept_ids(state), (std::map<std::string, std::string>{{first, "secret-1"}, {third, "secret-3"}}));
  EXPECT_EQ(terminate(server), 0);
  EXPECT_NE(read_text(log).find("cannot write the state file " + state + ": Is a directory"),
            std::string::npos)
      << read_text(log);
}

// A burst of kept-ID registrations from one client is answered in full, and each ID is in the
// state file by the time it is answered.
TEST(TestServer, ABurstOfKeptRegistrationsIsAnsweredAndKept) {
  TempDir dir;
  const std::string state = dir.path() + "/state.json";
  TestServer server({"--state", state});
  ServerClient client(server);
  ASSERT_TRUE(client.connected());
  constexpr int count = 2000;
  for (int i = 0; i < count; ++i)
    client.send(ClientMsg::RegisterKept{std::nullopt, "secret-" + std::to_string(i)});
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string id = ServerClient::registered_id(client.next());
    ASSERT_FALSE(id.empty()) << "answer " << i;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size_t{count});
  const auto kept = kept_ids(state);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), std::size_t{count});
  std::set<std::string> secrets;
  for (const auto& [id, secret] : *kept) {
    EXPECT_TRUE(ids.count(id)) << id;
    secrets.insert(secret);
  }
  EXPECT_EQ(secrets.size(), std::size_t{count});
  EXPECT_EQ(terminate(server), 0);
  EXPECT_EQ(kept_ids(state)->size(), std::size_t{count});
}

// Past its limit of kept IDs the server says so and gives an ID that is not kept; the IDs it
// already keeps are served as before.
TEST(TestServer, AFullServerSaysSoAndKeepsNoMoreIds) {
  TempDir dir;
  const std::string state = dir.path() + "/state.json";
  TestServer server({"--state", state, "--max-kept-ids", "2"});
  ServerClient client(server);
  ASSERT_TRUE(client.connected());
  const std::string first = client.register_kept(std::nullopt, "secret-1");
  const std::string second = client.register_kept(std::nullopt, "secret-2");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  const std::string full =
      "This server keeps at most 2 IDs and has no room for another one: this computer gets an ID that is "
      "not kept.";
  // Only the error answers: an ID given now would pass for a kept one. The server answers in
  // order, so the next answer is the one to the message after.
  const auto only_the_error = [&](ClientMsg msg) {
    client.send(std::move(msg));
    EXPECT_EQ(client.next(), ServerMsg(ServerMsg::Error{full}));
    client.send(ClientMsg::Connect{"000000000"});
    EXPECT_EQ(client.next(), ServerMsg(ServerMsg::Error{"No computer with this ID is online"}));
  };
  only_the_error(ClientMsg::RegisterKept{std::nullopt, "secret-3"});
  // As a host does that hears nothing more: it asks for an ID that is not kept.
  client.send(ClientMsg::Register{});
  const std::string third = ServerClient::registered_id(client.next());
  ASSERT_EQ(third.size(), 9u);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  // That ID is not bound to the secret, and asking for it as kept is answered as before.
  only_the_error(ClientMsg::RegisterKept{third, "secret-3"});
  EXPECT_EQ(client.register_kept(first, "secret-1"), first);

  EXPECT_EQ(terminate(server), 0);
  EXPECT_EQ(kept_ids(state), (std::map<std::string, std::string>{{first, "secret-1"}, {second, "secret-2"}}));
}
