#include "session/server_address.hpp"

namespace tovanel::session {

namespace {

bool valid_port(std::string_view port) {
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
  if (!a.target.empty() && a.target.front() != '/') a.target.insert(0, "/");
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.erase(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Error("the address has a broken IPv6 host");
    a.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return core::Error("the address has a broken IPv6 host");
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return core::Error("the address has no host");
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
