#pragma once
// A signalling server's address: a WebSocket URL, "ws://" for plain TCP or "wss://" for TLS,
// with a host, an optional port (80 and 443 by default) and an optional path. Checked where an
// address comes in (the command line, the Settings page) and read where the link is opened.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace tovanel::session {

struct ServerAddress {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;  // the path and query, "/" when none
};

// Reads `url`; the error says, as the end of a sentence, why it is not a server address: "the
// address must start with ws:// or wss://", "the address has no host", "the address has a
// broken IPv6 host", "the address's port is not a number from 1 to 65535", or what keeps the
// host from being a host name or an IPv4 address (a character that no host name holds, such as a
// blank or a percent sign; an empty part between dots; a part or a name that is too long; a
// final number that is not part of an IPv4 address; an IPv6 address without its brackets).
// Host names are taken as resolvers take them: letters, digits, hyphens and underscores in
// parts of at most 63 characters, at most 253 in all, and an optional dot at the end.
core::Result<ServerAddress> parse_server_address(std::string_view url);

// Whether `url` reads as a server address, with the same errors.
core::Status check_server_address(std::string_view url);

}  // namespace tovanel::session
