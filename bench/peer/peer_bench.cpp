// peer_bench [megabytes]: two peer connections in this process on 127.0.0.1.
//   - "files" data-channel throughput in both directions (16 KiB messages, back-pressure at the
//     default high mark), and a plain TCP copy of the same bytes for the ratio;
//   - the delay from pushing one H.264 access unit to receiving its last RTP packet (median, p95).

#include "core/runtime.hpp"
#include "session/peer/peer.hpp"
#include "session/peer/rtp.hpp"
#include "../common.hpp"

#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace tovanel;
using namespace tovanel::session;
using bench::await;
using bench::fail;
using bench::must;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sends `total` bytes in 16 KiB messages on `tx` and takes them from `rx_events`; MB/s.
double channel_throughput(DataChannel& tx, core::Receiver<ChannelEvent>& rx_events, std::size_t total) {
  // main passes whole mebibytes, so the sender's steps land on total exactly: 1 MiB is 64
  // messages.
  constexpr std::size_t chunk = 16 * 1024;
  std::vector<std::uint8_t> data(chunk, 0xa5);
  // The time runs from before the first send until the last byte has been received, so it covers
  // delivery and not just queueing.
  auto start = Clock::now();
  // Sending needs its own thread: it blocks when the channel is full, and only the receiving loop
  // below makes progress on the other side. The thread borrows data and total, so it must be
  // joined before this function returns.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < total; sent += chunk) {
      if (!tx.wait_writable_for(60s)) fail("data channel stalled");
      must(tx.send_binary(data), "send");
    }
  });
  std::size_t got = 0;
  while (got < total) {
    ChannelEvent ev;
    if (rx_events.receive_for(60s, ev) != core::Receiver<ChannelEvent>::Wait::item)
      fail("data channel receive stalled");
    // Other kinds of event are taken off the queue but add nothing to the count.
    if (ev.kind == ChannelEvent::Kind::Message) got += ev.data.size();
  }
  sender.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // These are decimal megabytes: 64 MiB is 67,108,864 bytes, which in 0.5 s gives 134.2 MB/s.
  return total / s / 1e6;
}

double tcp_throughput(std::size_t total) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The port in addr was left at 0, so bind picks a free one. getsockname writes it back into
  // addr, where connect finds it.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("tcp connect");
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // into the listen backlog.
  int server = ::accept(listener, nullptr, nullptr);
  auto start = Clock::now();
  std::thread sender([&] {
    std::vector<std::uint8_t> data(16 * 1024, 0xa5);
    for (std::size_t sent = 0; sent < total; sent += data.size())
      for (std::size_t off = 0; off < data.size();) {
        // send may take only part of the buffer, so off moves on by what was taken until the whole
        // chunk is out.
        auto n = ::send(client, data.data() + off, data.size() - off, 0);
        if (n <= 0) fail("tcp send");
        off += static_cast<std::size_t>(n);
      }
  });
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    // TCP keeps no message borders: one recv may return parts of several sends, so only the sum of
    // bytes counts. A result of 0 means the other end closed early.
    auto n = ::recv(server, buf.data(), buf.size(), 0);
    if (n <= 0) fail("tcp recv");
    got += static_cast<std::size_t>(n);
  }
  sender.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  ::close(server);
  ::close(listener);
  return total / s / 1e6;
}

// Gives nullopt for a timeout and for every other outcome without an item; callers cannot tell
// these apart.
template <class T>
std::optional<T> next(core::Receiver<T>& rx, std::chrono::milliseconds limit = 30s) {
  T v;
  if (rx.receive_for(limit, v) != core::Receiver<T>::Wait::item) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t total = megabytes * 1024 * 1024;
  core::Runtime rt(3);
  auto options = PeerOptions::defaults();
  // Loopback addresses and no relay keep the traffic inside this machine, so the figures show the
  // cost of the stack and not of a network.
  options.bind_addresses = {"127.0.0.1"};
  options.force_relay = false;
  auto host = must(create_peer_connection({}, options), "host peer");
  auto viewer = must(create_peer_connection({}, options), "viewer peer");
  // The track and the channel are added before the offer is created, so that the offer describes
  // both.
  auto video =
      must(host.pc->add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"}), "video track");
  auto files = must(host.pc->create_data_channel("files"), "files channel");
  auto host_events = channel_messages(files);

  // Each step needs the result of the one before: the viewer can answer only once it has the
  // offer, and the host applies the answer last.
  must(await(rt, host.pc->create_offer()), "offer");
  auto offer = must(await(rt, create_local_description(host)), "offer text");
  must(await(rt, apply_remote_description(viewer, offer)), "apply offer");
  must(await(rt, viewer.pc->create_answer()), "answer");
  auto answer = must(await(rt, create_local_description(viewer)), "answer text");
  must(await(rt, apply_remote_description(host, answer)), "apply answer");

  DataChannelPtr viewer_files;
  RemoteTrackPtr track;
  auto deadline = Clock::now() + 30s;
  while ((!viewer_files || !track) && Clock::now() < deadline) {
    // The video track shows up with its first packet: keep one access unit going until then.
    if (viewer_files && !track) {
      // A start code and a NAL header of type 5 (0x65 & 31), a key frame slice. The result is
      // ignored because the next turn of the loop pushes another unit.
      std::vector<std::uint8_t> au{0, 0, 0, 1, 0x65, 1, 2, 3};
      (void)video->write_sample(au, 33ms);
    }
    // The short limit also paces the loop: without events, a unit goes out about every 100 ms.
    auto ev = next(viewer.events, 100ms);
    if (!ev) continue;
    if (auto* ch = std::get_if<DataChannelPtr>(&*ev)) viewer_files = *ch;
    if (auto* t = std::get_if<RemoteTrackPtr>(&*ev)) track = *t;
  }
  if (!viewer_files || !track) fail("the connection did not come up");
  auto viewer_events = channel_messages(viewer_files);
  while (!files->is_open()) std::this_thread::sleep_for(10ms);

  // The three runs follow one another, so they do not compete for the processor.
  double up = channel_throughput(*files, viewer_events, total);
  double down = channel_throughput(*viewer_files, host_events, total);
  double tcp = tcp_throughput(total);
  std::printf("data channel host->viewer: %.1f MB/s\n", up);
  std::printf("data channel viewer->host: %.1f MB/s\n", down);
  std::printf("plain TCP copy:           %.1f MB/s (data channel / TCP: %.2f and %.2f)\n", tcp, up / tcp,
              down / tcp);

  // Access units of a 720p screen stream: a key frame of 60 KB every 30, 8 KB otherwise.
  auto packets = track->take_packets();
  // Packets left from the start-up units must go first: an old marker would end the first wait
  // below too early.
  while (packets.try_receive()) {
  }
  std::vector<double> delays;
  for (int i = 0; i < 300; ++i) {
    // Units 0, 30, ... 270 are key frames, 10 of 300. The sizes set by resize include these five
    // bytes.
    std::vector<std::uint8_t> au{0, 0, 0, 1, static_cast<std::uint8_t>(i % 30 == 0 ? 0x65 : 0x41)};
    au.resize(i % 30 == 0 ? 60000 : 8000, static_cast<std::uint8_t>(i));
    auto pushed = Clock::now();
    must(video->write_sample(au, 33ms), "write sample");
    // The marker bit ends an access unit. The next unit is pushed only after it arrives, so one
    // unit is in flight at a time. The 5 s limit is per packet, not per unit.
    for (;;) {
      auto p = next(packets, 5s);
      if (!p) fail("no RTP packet for an access unit");
      auto rtp = parse_rtp(*p);
      if (rtp && rtp->marker) break;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pushed).count());
    std::this_thread::sleep_for(10ms);
  }
  // The percentiles index into sorted values: with 300 delays, the median is element 150 and p95
  // is element 285.
  std::sort(delays.begin(), delays.end());
  std::printf("access unit push -> last RTP packet: median %.2f ms, p95 %.2f ms (%zu units)\n",
              delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.size());
  host.pc->close_blocking();
  viewer.pc->close_blocking();
  return 0;
}
