/*
 * Drives the signalling client against a server process that each test starts, or against a bare
 * socket, and checks the messages and error texts that come back. A test opens a link, sends
 * through its outgoing queue and reads replies from its incoming one. Registration comes before
 * pairing, because a viewer can only ask for an id that the host's registration returned. Replies
 * are matched by order alone, so a test has to take each expected message off a queue before it
 * looks for a later one.
 */
#include "session/signal.hpp"
#include "core/runtime.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace tovanel;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using protocol::ClientMsg;
using protocol::ServerMsg;

namespace {

class Signal : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so no runtime or link state carries over
  // between tests.
  core::Runtime rt{2};

  template <class F>
  auto run(F f) {
    return run_to_end(rt, std::move(f));
  }

  core::Result<session::SignalLink> connect(std::string url) {
    return run([url]() { return session::connect_signalling(url); });
  }

  // Gives nullopt for anything but an item, so a time-out and a closed queue look the same to the
  // caller.
  std::optional<ServerMsg> next(core::Receiver<ServerMsg>& rx, std::chrono::milliseconds limit = 15s) {
    ServerMsg msg;
    if (rx.receive_for(limit, msg) != core::Receiver<ServerMsg>::Wait::item) return std::nullopt;
    return msg;
  }

  // Takes the very next incoming message as the reply, so nothing else may be waiting on the link.
  // No reply, or one of another type, gives an empty string, which fails the callers' checks for
  // nine characters.
  std::string register_host(session::SignalLink& link, ClientMsg msg = ClientMsg::Register{}) {
    link.outgoing.send(std::move(msg));
    auto reply = next(link.incoming);
    if (!reply || !std::holds_alternative<ServerMsg::Registered>(*reply)) return {};
    return std::get<ServerMsg::Registered>(*reply).id;
  }
};

TEST_F(Signal, RegistersAndKeepsAnIdOnlyForItsSecret) {
  TestServer server;
  auto host = connect(server.url());
  ASSERT_TRUE(host) << host.error().to_string();
  std::string id = register_host(*host);
  // The size check matters by itself: all_of is true for an empty string, which is what a failed
  // registration returns.
  EXPECT_TRUE(id.size() == 9 && std::all_of(id.begin(), id.end(), ::isdigit)) << id;

  // With no earlier id to ask for, the server hands out a new one and ties it to the secret. It
  // differs from the first id although the link is the same.
  std::string kept = register_host(*host, ClientMsg::RegisterKept{std::nullopt, "secret-1"});
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_NE(kept, id);
  auto again = connect(server.url());
  ASSERT_TRUE(again);
  // The second link gets the kept id by showing the same secret, while the first link is still
  // held open.
  EXPECT_EQ(register_host(*again, ClientMsg::RegisterKept{kept, "secret-1"}), kept);
  // A wrong secret is not answered with an error: the caller gets a different nine-digit id.
  std::string other = register_host(*again, ClientMsg::RegisterKept{kept, "wrong"});
  EXPECT_EQ(other.size(), 9u);
  EXPECT_NE(other, kept);
}

TEST_F(Signal, PairsViewerWithHostRelaysSignalsAndReportsLeaving) {
  TestServer server({"--ice-servers", R"([{"urls":["stun:127.0.0.1:3478"]}])"});
  auto host = connect(server.url());
  auto viewer = connect(server.url());
  ASSERT_TRUE(host && viewer);
  std::string id = register_host(*host);

  // No host has the id "123", so the server answers with an error. The link survives this, as the
  // next request goes out on it.
  viewer->outgoing.send(ClientMsg::Connect{"123"});
  auto refused = next(viewer->incoming);
  ASSERT_TRUE(refused && std::holds_alternative<ServerMsg::Error>(*refused));

  viewer->outgoing.send(ClientMsg::Connect{id});
  auto connecting = next(viewer->incoming);
  auto incoming = next(host->incoming);
  ASSERT_TRUE(connecting && std::holds_alternative<ServerMsg::Connecting>(*connecting));
  ASSERT_TRUE(incoming && std::holds_alternative<ServerMsg::Incoming>(*incoming));
  // Both ends must be told the same session, since the signals and the goodbye below are addressed
  // by it.
  auto session = std::get<ServerMsg::Connecting>(*connecting).session;
  EXPECT_EQ(std::get<ServerMsg::Incoming>(*incoming).session, session);
  const auto& ice = std::get<ServerMsg::Connecting>(*connecting).ice_servers;
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(ice[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

  // Two messages back to back arrive as two messages, in order.
  host->outgoing.send(ClientMsg::Signal{session, protocol::SignalPayload::Offer{"first"}});
  host->outgoing.send(ClientMsg::Signal{session, protocol::SignalPayload::Offer{"second"}});
  for (std::string expected : {"first", "second"}) {
    auto relayed = next(viewer->incoming);
    ASSERT_TRUE(relayed && std::holds_alternative<ServerMsg::Signal>(*relayed));
    EXPECT_EQ(std::get<ServerMsg::Signal>(*relayed).payload.sdp(), expected);
  }

  // Bye ends the session but not the host's registration: the same id is connected to again below.
  viewer->outgoing.send(ClientMsg::Bye{session});
  auto left = next(host->incoming);
  ASSERT_TRUE(left && std::holds_alternative<ServerMsg::PeerLeft>(*left));
  EXPECT_EQ(std::get<ServerMsg::PeerLeft>(*left).session, session);

  // A second session ends when the viewer's link goes away: dropping the sending end sends the
  // close frame after what was queued.
  viewer->outgoing.send(ClientMsg::Connect{id});
  // Takes Connecting and Incoming off the two queues, so that the next thing read from the host
  // can be PeerLeft.
  ASSERT_TRUE(next(viewer->incoming));
  ASSERT_TRUE(next(host->incoming));
  viewer->outgoing.reset();
  auto dropped = next(host->incoming);
  ASSERT_TRUE(dropped && std::holds_alternative<ServerMsg::PeerLeft>(*dropped));
  EXPECT_FALSE(next(viewer->incoming)) << "the viewer's incoming queue closes with the link";
}

TEST_F(Signal, FramesThatAreNotServerMessagesAreSkipped) {
  TestServer server({"--noise"});
  auto host = connect(server.url());
  ASSERT_TRUE(host);
  // Any stray frame passed on as a message would be taken for the reply and give an empty id. The
  // second round shows that the link still works afterwards.
  EXPECT_EQ(register_host(*host).size(), 9u);
  EXPECT_EQ(register_host(*host).size(), 9u);
}

TEST_F(Signal, LostServerClosesTheIncomingQueue) {
  TestServer server;
  auto host = connect(server.url());
  ASSERT_TRUE(host);
  ASSERT_FALSE(register_host(*host).empty());
  server.process.stop();
  EXPECT_FALSE(next(host->incoming));
  // Tells a closed queue from a mere 15 s time-out, which the line above cannot do.
  EXPECT_TRUE(host->incoming.is_closed());
}

TEST_F(Signal, RefusedAndMalformedAddresses) {
  // A refused connection is said once; an address that is not a server's says what is wrong.
  struct Case {
    std::string url;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"ws://127.0.0.1:" + std::to_string(free_tcp_port()), "connection refused or unreachable"},
           {"http://127.0.0.1:1", "the address must start with ws:// or wss://"},
           {"localhost:28766", "the address must start with ws:// or wss://"},
           {"ws://", "the address has no host"},
           {"ws://[::1:80", "the address has a broken IPv6 host"},
           {"ws://127.0.0.1:http", "the address's port is not a number from 1 to 65535"},
       }) {
    auto r = connect(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().to_string(), c.text) << c.url;
  }
}

// A name with no address is told apart from a server that refuses; the resolver's other
// failures keep the system's words.
TEST(SignalErrors, ANameThatDoesNotResolveIsSaidSo) {
  namespace error = boost::asio::error;
  // All three codes, the temporary failure included, must give the same text with the name in it.
  for (const auto ec : {boost::system::error_code(error::host_not_found),
                        boost::system::error_code(error::host_not_found_try_again),
                        boost::system::error_code(error::no_data)})
    EXPECT_EQ(session::resolve_error(ec, "signal.example.org").to_string(),
              "the name signal.example.org could not be found")
        << ec.message();
  const boost::system::error_code other(error::service_not_found);
  EXPECT_EQ(session::resolve_error(other, "signal.example.org").to_string(),
            "connection refused or unreachable: " + other.message());
}

TEST_F(Signal, HandshakeThatNeverFinishesTimesOutAfterTenSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname reads it back for
  // the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto start = std::chrono::steady_clock::now();
  auto r = connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timed out");
  // Leaves 100 ms of slack below ten seconds, and sets no upper bound that a slow machine could
  // miss.
  EXPECT_GE(elapsed, 9900ms);
}

// A private CA and server certificates made with the openssl command.
struct TestPki {
  // Holds the keys and certificates the servers are pointed at, so a TestPki has to be declared
  // before them and outlive them.
  TempDir dir;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  TestPki() {
    std::string d = dir.path();
    std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "
        "/CN=OtherCA "
        "  -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1;"
        "for n in good:IP:127.0.0.1,DNS:localhost wrong:DNS:elsewhere.test; do "
        "  name=${n%%:*}; san=${n#*:};"
        "  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=server >/dev/null "
        "2>&1;"
        "  printf 'subjectAltName=%s\\n' \"$san\" > $name.ext;"
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out $name.pem "
        "    -extfile $name.ext >/dev/null 2>&1;"
        "done";
    // The output of openssl is discarded, so the exit status, which "set -e" makes non-zero at the
    // first failing command, is the only sign of trouble.
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates");
  }
};

TEST_F(Signal, SecureLinkChecksChainAndHostName) {
  TestPki pki;
  TestServer good({"--tls-cert", pki.path("good.pem"), "--tls-key", pki.path("good.key")});
  TestServer wrong({"--tls-cert", pki.path("wrong.pem"), "--tls-key", pki.path("wrong.key")});

  ::setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto link = connect(good.url("wss", host));
    ASSERT_TRUE(link) << host << ": " << link.error().to_string();
    EXPECT_EQ(register_host(*link).size(), 9u);
  }
  // A certificate for another name, and a chain to a root that is not trusted, are refused,
  // each saying so; a closed port still says it is refused.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    // This chain leads to the trusted CA, so only the name check can fail. The error names the
    // host from the URL, not the certificate's elsewhere.test.
    auto mismatch = connect(wrong.url("wss", host));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "its certificate is not for " + host);
  }
  ::setenv("SSL_CERT_FILE", pki.path("other.pem").c_str(), 1);
  // The server and its certificate are the ones accepted above; only SSL_CERT_FILE has changed.
  // The trust store therefore has to be read afresh for each link.
  auto untrusted = connect(good.url("wss"));
  ASSERT_FALSE(untrusted);
  // message() is the outer text alone, while to_string() adds the cause after a colon.
  EXPECT_EQ(untrusted.error().message(), "its certificate is not trusted");
  EXPECT_EQ(untrusted.error().to_string(),
            "its certificate is not trusted: unable to get local issuer certificate");
  auto closed = connect("wss://127.0.0.1:" + std::to_string(free_tcp_port()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "connection refused or unreachable");
}

}  // namespace
