#include "session/peer/ice.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tovanel::session::ice {

namespace {

std::string percent_escape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "host[:port]" with the default port added when none is given. IPv6 hosts come bracketed.
std::string with_port(std::string_view hostport, std::string_view default_port) {
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    has_port = close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':';
  } else {
    has_port = hostport.find(':') != std::string_view::npos;
  }
  std::string out(hostport);
  if (!has_port) {
    out += ':';
    out += default_port;
  }
  return out;
}

}  // namespace

StackServers stack_servers(const std::vector<protocol::IceServer>& servers) {
  StackServers out;
  for (const auto& server : servers) {
    for (std::string_view url : server.urls) {
      auto colon = url.find(':');
      if (colon == std::string_view::npos) continue;
      auto scheme = url.substr(0, colon);
      auto rest = url.substr(colon + 1);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) continue;
      if (scheme == "stun" || scheme == "stuns") {
        if (!out.stun) out.stun = "stun://" + with_port(rest.substr(0, rest.find('?')), "3478");
      } else if (scheme == "turn" || scheme == "turns") {
        auto q = rest.find('?');
        std::string query = q == std::string_view::npos ? "" : std::string(rest.substr(q));
        out.turn.push_back(std::string(scheme) + "://" + percent_escape(server.username) + ":" +
                           percent_escape(server.credential) + "@" +
                           with_port(rest.substr(0, q), scheme == "turns" ? "5349" : "3478") + query);
      }
    }
  }
  return out;
}

bool force_relay_from_env() {
  return std::getenv("TOVANEL_FORCE_RELAY") != nullptr;
}

std::optional<std::string> default_route_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  doc.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &doc.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&doc), sizeof doc) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != INADDR_ANY) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

std::vector<std::string> default_bind_addresses() {
  std::vector<std::string> out;
  if (auto a = default_route_address()) out.push_back(*a);
  if (out.empty() || out.back() != "127.0.0.1") out.push_back("127.0.0.1");
  return out;
}

}  // namespace tovanel::session::ice
