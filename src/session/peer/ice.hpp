#pragma once
// How the ICE servers handed out by the signalling server and the local addresses become the
// stack's settings. No WebRTC stack involved.

#include "protocol/signalling.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovanel::session::ice {

// The stack takes one STUN server and any number of TURN servers, each as one URL of the
// form "stun://host:port" or "turn://user:password@host:port?transport=udp".
struct StackServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};

// STUN URLs ("stun:host[:port]") and TURN URLs ("turn:" or "turns:host[:port][?transport=..]")
// in their given order; the first STUN server is used, unknown schemes are skipped. The user
// name and credential of a TURN server are percent-escaped into its URL.
StackServers stack_servers(const std::vector<protocol::IceServer>& servers);

// Whether TOVANEL_FORCE_RELAY is present in the environment (any value, also empty).
bool force_relay_from_env();

// The local IPv4 address of the default route, found by "connecting" a UDP socket to a
// documentation address (which sends nothing); none when there is no route.
std::optional<std::string> default_route_address();

// The addresses to gather on: the default route's (when found) and 127.0.0.1.
std::vector<std::string> default_bind_addresses();

}  // namespace tovanel::session::ice
