/*
 * Splits a WebSocket URL into TLS flag, host, port and request target, stopping at the first fault
 * with an error. parse_server_address cuts the text from the outside in: scheme, target, user
 * part, then host and port. A host in brackets goes to ipv6_literal, any other to host_name_fault,
 * and a given port to valid_port. The checks work on the text alone, with no name lookup, and
 * share no state.
 */
#include "session/server_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tovanel::session {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// What a host name may hold: letters, digits, hyphens and, as in names that resolvers find
// (container and machine names), underscores; dots part its labels.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' || c == '.';
}

// Why `host` (not in brackets) is neither a host name nor an IPv4 address, or none.
std::optional<core::Error> host_name_fault(std::string_view host) {
  // Tested before the character check, which would also refuse a colon, so that "::1" gets the
  // hint about brackets.
  if (host.find(':') != std::string_view::npos)
    return core::Error("the address's IPv6 host must be in brackets, as in ws://[::1]:8765");
  if (!std::all_of(host.begin(), host.end(), name_character))
    return core::Error(
        "the address's host name may hold only the letters a to z, digits, hyphens, underscores and dots");
  // One dot at the end names the root of the DNS tree and is allowed.
  std::string_view name = host;
  // A lone "." is kept, so the loop below refuses it as an empty part.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return core::Error("the address's host name is longer than 253 characters");
  std::string_view last;
  // Leaves the final part in `last` for the number check: "a.b.10" ends with "10", while "a..b"
  // stops at the empty second part.
  for (std::string_view rest = name;;) {
    const auto dot = rest.find('.');
    last = rest.substr(0, dot);
    if (last.empty()) return core::Error("the address's host name has an empty part between dots");
    if (last.size() > 63) return core::Error("the address's host name has a part longer than 63 characters");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // No top-level domain is all digits: a host that ends in a number is an IPv4 address.
  if (std::all_of(last.begin(), last.end(), is_digit)) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &parsed) != 1)
      return core::Error(
          "the address's host ends in a number, so it must be an IPv4 address of four numbers from 0 to 255");
  }
  return std::nullopt;
}

bool ipv6_literal(const std::string& host) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, host.c_str(), &parsed) == 1;
}

bool valid_port(std::string_view port) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

core::Result<ServerAddress> parse_server_address(std::string_view url) {
  ServerAddress a;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    a.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    a.tls = true;
    a.port = "443";
  } else {
    return core::Error("the address must start with ws:// or wss://");
  }
  auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // "?x=1" becomes "/?x=1". This comes before the fragment is cut, so that "#top" ends as "/" and
  // not as an empty target.
  if (!a.target.empty() && a.target.front() != '/') a.target.insert(0, "/");
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.erase(hash);
  // Drops a user part up to the last '@', before the bracket test looks at the first character:
  // "me:pw@host:9000" leaves "host:9000".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Error("the address has a broken IPv6 host");
    a.host = std::string(authority.substr(1, close - 1));
    // An empty "[]" passes here and gets the "no host" error below.
    if (!a.host.empty() && !ipv6_literal(a.host)) return core::Error("the address has a broken IPv6 host");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return core::Error("the address has a broken IPv6 host");
      // In "[::1]:8765" the bracket closes at index 4, so the port starts at 6. For "[::1]:" this
      // is empty.
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return core::Error("the address has no host");
  if (!bracketed)
    if (auto fault = host_name_fault(a.host)) return std::move(*fault);
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    if (!valid_port(port)) return core::Error("the address's port is not a number from 1 to 65535");
    a.port = std::string(port);
  }
  return a;
}

core::Status check_server_address(std::string_view url) {
  auto parsed = parse_server_address(url);
  if (!parsed) return std::move(parsed).error();
  return {};
}

}  // namespace tovanel::session
