#pragma once
// A small RFB 3.8 client for the x11vnc row of the end-to-end bench: no authentication, raw
// pixels only, incremental update requests, and a copy of the screen kept here. What a VNC
// viewer does, without drawing anything.

#include "screen_code.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovanel::bench {

class RfbClient {
 public:
  // Connects to 127.0.0.1:`port` and reads on a thread of its own; after every update that
  // changed something, asks for the next one and calls `shown` on that thread with the copy.
  RfbClient(int port, std::function<void(const Picture&)> shown);
  ~RfbClient();
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;

  // Updates that changed something, and bytes read from the server, so far.
  std::uint64_t updates() const { return updates_.load(); }
  std::uint64_t bytes_read() const { return bytes_read_.load(); }
  // Why the connection broke down, once it has.
  std::optional<std::string> failure() const;

 private:
  void run();
  void handshake();
  void serve();
  void read_exact(void* into, std::size_t size);
  template <class T>
  T read_number();
  void skip(std::size_t size);
  void write_all(const std::vector<std::uint8_t>& bytes);
  void request_update(bool incremental);

  std::function<void(const Picture&)> shown_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> updates_{0}, bytes_read_{0};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  // Bytes received but not yet taken.
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_from_ = 0, buffered_to_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> screen_;
  std::thread thread_;
};

}  // namespace tovanel::bench
