// Which texts are signalling server addresses, and why the others are not: the scheme, the
// host (a name, an IPv4 address or a bracketed IPv6 address) and the port.
#include "session/server_address.hpp"

#include <gtest/gtest.h>

#include <string>

using tovanel::session::parse_server_address;

// Each case pairs an address with the parts expected from it, so a default or a dropped piece
// shows up as a plain difference between the two.
TEST(ServerAddress, ReadsWhatAServerAddressHolds) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://example.org", false, "example.org", "80", "/"},
      {"wss://signal.example.org:8443/signal?room=1#part", true, "signal.example.org", "8443",
       "/signal?room=1"},
      {"ws://127.0.0.1:21080", false, "127.0.0.1", "21080", "/"},
      {"ws://[::1]:8765", false, "::1", "8765", "/"},
      {"wss://[2001:db8::7]", true, "2001:db8::7", "443", "/"},
      {"ws://localhost?x", false, "localhost", "80", "/?x"},
      // Names that resolvers find although the strict host-name rule has no underscore.
      {"ws://signal_server:8765", false, "signal_server", "8765", "/"},
      {"ws://Signal-1.Example.ORG.", false, "Signal-1.Example.ORG.", "80", "/"},
      {"ws://xn--bcher-kva.example", false, "xn--bcher-kva.example", "80", "/"},
      {"ws://user@example.org:1", false, "example.org", "1", "/"},
      {"ws://" + std::string(63, 'a') + ".example", false, std::string(63, 'a') + ".example", "80", "/"},
      {"ws://1e100.net", false, "1e100.net", "80", "/"},
  };
  for (const auto& c : cases) {
    auto a = parse_server_address(c.url);
    // The parts below are read through the result, so a refused address has to end the test here;
    // the error text is built only in that case.
    ASSERT_TRUE(a) << c.url << ": " << a.error().to_string();
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    // The port is text, and without one in the address the scheme decides: 80 for ws, 443 for wss.
    EXPECT_EQ(a->port, c.port) << c.url;
    // The target is never empty and loses the fragment: /signal?room=1#part gives /signal?room=1,
    // and a bare ?x gets a slash in front.
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

TEST(ServerAddress, SaysWhyAnAddressIsNotOne) {
  // Nothing is trimmed or decoded first, so a trailing space or %20 is refused too.
  const std::string characters =
      "the address's host name may hold only the letters a to z, digits, hyphens, underscores and dots";
  // One dot at the end is accepted, as the test above shows; a second one, or a lone dot, leaves
  // an empty part.
  const std::string empty_part = "the address's host name has an empty part between dots";
  // The last part decides: example.123 is refused, while 1e100.net passes because it ends in net.
  const std::string number =
      "the address's host ends in a number, so it must be an IPv4 address of four numbers "
      "from 0 to 255";
  const std::string broken_ipv6 = "the address has a broken IPv6 host";
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://example.org", "the address must start with ws:// or wss://"},
      {"ws://", "the address has no host"},
      {"ws://:8765", "the address has no host"},
      {"ws://[]:8765", "the address has no host"},
      {"ws://exa mple.org", characters},
      {"ws://exa\tmple.org", characters},
      {"ws://example.org ", characters},
      {"ws://exa%20mple.org", characters},
      {"ws://b\xc3\xbc"
       "cher.example",
       characters},
      {"ws://exa~mple.org", characters},
      {"ws://a!b.example", characters},
      {"ws://ex[ample.org", characters},
      {"ws://example.org]:80", characters},
      {"ws://a..b", empty_part},
      {"ws://.example.org", empty_part},
      {"ws://.", empty_part},
      {"ws://example.org..", empty_part},
      {"ws://" + std::string(64, 'a') + ".example",
       "the address's host name has a part longer than 63 characters"},
      {"ws://" +
           [] {
             std::string name;
             // Six parts of 41 letters and a dot make 252, and "example" brings it to 259. Each
             // part stays under 63, so only the total length can be the reason.
             for (int i = 0; i < 6; ++i) name += std::string(41, 'a') + ".";
             return name + "example";
           }(),
       "the address's host name is longer than 253 characters"},
      {"ws://256.1.1.1", number},
      {"ws://1.2.3", number},
      {"ws://2130706433", number},
      {"ws://example.123", number},
      {"ws://127.0.0.1.:80", number},
      {"ws://::1", "the address's IPv6 host must be in brackets, as in ws://[::1]:8765"},
      {"ws://[::1", broken_ipv6},
      {"ws://[::1]x", broken_ipv6},
      {"ws://[::1]]:80", broken_ipv6},
      {"ws://[example.org]", broken_ipv6},
      {"ws://[127.0.0.1]", broken_ipv6},
      {"ws://[fe80::1%25eth0]", broken_ipv6},
      {"ws://example.org:0", "the address's port is not a number from 1 to 65535"},
      {"ws://example.org:http", "the address's port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto a = parse_server_address(c.url);
    ASSERT_FALSE(a) << c.url;
    // The whole text is compared, so rewording a message or reordering the checks can fail here:
    // empty brackets must report a missing host, not a broken IPv6 one.
    EXPECT_EQ(a.error().to_string(), c.text) << c.url;
  }
}
