#pragma once
// Bytes received from the network by this process's GStreamer pipelines: every buffer that a
// UDP source element (libnice's `nicesrc` inside the peer connection, or `udpsrc`) pushes on,
// counted through a GStreamer tracer hook. That is what came over the wire to the viewer's
// side, with its SRTP, DTLS and STUN overhead, without changing the code that receives it.

#include <cstdint>

namespace tovanel::bench {

// Initialises GStreamer and starts counting; call once, before any pipeline runs.
void start_counting_wire_bytes();

// Bytes counted so far.
std::uint64_t wire_bytes_received();

}  // namespace tovanel::bench
