/*
 * Connects in the constructor, then leaves the socket to one thread that does the handshake and
 * loops over the server's messages. Every read goes through read_exact, which keeps bytes received
 * ahead of need, so a recv anywhere else would lose its place in the stream. The screen copy, its
 * size and the read buffer belong to that thread and have no lock; other threads get the atomic
 * counters and the guarded failure text. Broken carries a fault from any depth up to run(), which
 * records it.
 */
#include "rfb_client.hpp"

#include "failure.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tovanel::bench {

namespace {

// Twelve characters go over the wire; the array's closing zero is not sent.
constexpr char VERSION[] = "RFB 003.008\n";
constexpr std::uint8_t SECURITY_NONE = 1;
constexpr std::uint8_t SET_PIXEL_FORMAT = 0, SET_ENCODINGS = 2, UPDATE_REQUEST = 3;
// Messages from the server are numbered apart from those to it, so the same values turn up in both
// lists.
constexpr std::uint8_t FRAMEBUFFER_UPDATE = 0, COLOUR_MAP = 1, BELL = 2, CUT_TEXT = 3;
constexpr std::int32_t RAW = 0;

// Big-endian numbers, as the protocol writes them.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Highest byte first: 1920 in two bytes becomes 7, 128.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A connection that broke down or a server that said something this client does not take.
struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

RfbClient::RfbClient(int port, std::function<void(const Picture&)> shown)
    : shown_(std::move(shown)), buffer_(64 * 1024) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) give_up(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Kept before the close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    give_up("cannot connect to the VNC server on port " + std::to_string(port) + ": " + reason);
  }
  // Update requests are small and go out at once, as a viewer's would.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Started last, since the thread uses the socket and the buffer straight away.
  thread_ = std::thread([this] { run(); });
}

RfbClient::~RfbClient() {
  // Set before the shutdown, so that run() takes the resulting read error for a normal end. The
  // shutdown wakes a blocked recv, and the descriptor is closed only after the join, so its number
  // cannot be reused under the reading thread.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::optional<std::string> RfbClient::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

// Only Broken is caught: any other exception, such as one thrown by `shown`, would leave the
// thread and end the process.
void RfbClient::run() {
  try {
    handshake();
    serve();
  } catch (const Broken& e) {
    if (stopping_) return;
    std::lock_guard lock(failure_mutex_);
    failure_ = e.what();
  }
}

void RfbClient::read_exact(void* into, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    // The socket is read only when the buffer is empty, which keeps direct and buffered bytes in
    // order.
    if (buffered_from_ == buffered_to_) {
      // Large reads (rectangles of pixels) go straight to their place; small ones through the
      // buffer, so that a header is not a system call a field.
      const bool direct = size >= buffer_.size();
      // The size is that of one call, and pixels are asked for a row at a time: a row of 1920 is
      // 7680 bytes, below the buffer's 65536, and so goes through the buffer.
      const auto n = ::recv(fd_, direct ? out : buffer_.data(), direct ? size : buffer_.size(), 0);
      if (n == 0) throw Broken("the VNC server closed the connection");
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Broken(std::string("reading from the VNC server: ") + std::strerror(errno));
      }
      // Counts bytes on arrival, including those still waiting in the buffer.
      bytes_read_ += static_cast<std::uint64_t>(n);
      if (direct) {
        // A direct read may fall short; once the rest is smaller than the buffer, the next turn
        // goes through it.
        out += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      buffered_from_ = 0;
      buffered_to_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, buffered_to_ - buffered_from_);
    std::memcpy(out, buffer_.data() + buffered_from_, take);
    buffered_from_ += take;
    out += take;
    size -= take;
  }
}

// Builds the value from big-endian bytes: 7, 128 gives 1920. The final cast lets a signed type
// come out negative, as some encoding numbers are.
template <class T>
T RfbClient::read_number() {
  std::uint8_t bytes[sizeof(T)];
  read_exact(bytes, sizeof bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = value << 8 | b;
  return static_cast<T>(value);
}

void RfbClient::skip(std::size_t size) {
  std::vector<std::uint8_t> ignored(size);
  read_exact(ignored.data(), size);
}

void RfbClient::write_all(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the process.
    const auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Broken(std::string("writing to the VNC server: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
}

void RfbClient::handshake() {
  char version[12];
  read_exact(version, sizeof version);
  // Compares just the first eight bytes, so any 3.x minor version passes; the answer is 3.8
  // regardless.
  if (std::memcmp(version, "RFB 003.", 8) != 0) throw Broken("not an RFB server");
  write_all({VERSION, VERSION + 12});

  const auto kinds = read_number<std::uint8_t>();
  // No security types means a refusal, followed by the length and text of the reason.
  if (kinds == 0) {
    std::string reason(read_number<std::uint32_t>(), '\0');
    read_exact(reason.data(), reason.size());
    throw Broken("the VNC server refused the connection: " + reason);
  }
  std::vector<std::uint8_t> offered(kinds);
  read_exact(offered.data(), offered.size());
  if (std::find(offered.begin(), offered.end(), SECURITY_NONE) == offered.end())
    throw Broken("the VNC server asks for a password");
  write_all({SECURITY_NONE});
  if (read_number<std::uint32_t>() != 0) throw Broken("the VNC server refused the connection");

  write_all({1});  // shared: other viewers may stay
  width_ = read_number<std::uint16_t>();
  height_ = read_number<std::uint16_t>();
  skip(16);                            // the server's pixel format; ours follows
  skip(read_number<std::uint32_t>());  // the desktop's name
  // Starts out black; 1920 by 1080 takes 8294400 bytes. The size stays as given here for the whole
  // connection.
  screen_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);

  // 32 bits a pixel, little-endian, red in the lowest byte: red, green, blue, unused in memory,
  // the order the code reader takes.
  std::vector<std::uint8_t> format{SET_PIXEL_FORMAT, 0, 0, 0, 32, 24, 0, 1};
  // The highest values of red, green and blue, then their shifts and three bytes of padding, which
  // complete the 20-byte message.
  put(format, 255, 2);
  put(format, 255, 2);
  put(format, 255, 2);
  format.insert(format.end(), {0, 8, 16, 0, 0, 0});
  write_all(format);
  std::vector<std::uint8_t> encodings{SET_ENCODINGS, 0};
  put(encodings, 1, 2);
  put(encodings, static_cast<std::uint32_t>(RAW), 4);
  write_all(encodings);
  // The first request is for the full screen, as the copy here holds nothing yet.
  request_update(false);
}

void RfbClient::request_update(bool incremental) {
  std::vector<std::uint8_t> request{UPDATE_REQUEST, incremental ? std::uint8_t{1} : std::uint8_t{0}};
  put(request, 0, 2);
  put(request, 0, 2);
  put(request, width_, 2);
  put(request, height_, 2);
  write_all(request);
}

// Messages carry no common length field, so each must be read to its last byte, and an unknown
// type cannot be stepped over.
void RfbClient::serve() {
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  for (;;) {
    const auto type = read_number<std::uint8_t>();
    if (type == FRAMEBUFFER_UPDATE) {
      skip(1);
      const auto rectangles = read_number<std::uint16_t>();
      for (std::uint16_t i = 0; i < rectangles; ++i) {
        const auto x = read_number<std::uint16_t>(), y = read_number<std::uint16_t>();
        const auto w = read_number<std::uint16_t>(), h = read_number<std::uint16_t>();
        const auto encoding = read_number<std::int32_t>();
        if (encoding != RAW) throw Broken("the VNC server sent encoding " + std::to_string(encoding));
        // The sums are made as int and cannot wrap at 65536. This check has to come before the
        // rows are written into the screen copy.
        if (x + w > width_ || y + h > height_) throw Broken("the VNC server sent a rectangle off the screen");
        for (std::uint16_t row = 0; row < h; ++row)
          read_exact(
              screen_.data() + (static_cast<std::size_t>(y) + row) * stride + static_cast<std::size_t>(x) * 4,
              static_cast<std::size_t>(w) * 4);
      }
      // The next request goes out first, so that the server works on it while this one is read.
      request_update(true);
      // Nothing changed: the next request is already out, so waiting again is enough.
      if (rectangles == 0) continue;
      updates_ += 1;
      // Lends the live copy, which stays unchanged until `shown` returns because the same thread
      // does the reading.
      shown_(Picture{screen_.data(), width_, height_, stride});
    } else if (type == COLOUR_MAP) {
      skip(3);
      // Each entry is three 16-bit colour values, 6 bytes.
      skip(static_cast<std::size_t>(read_number<std::uint16_t>()) * 6);
    } else if (type == BELL) {
      continue;
    } else if (type == CUT_TEXT) {
      skip(3);
      skip(read_number<std::uint32_t>());
    } else {
      throw Broken("the VNC server sent message type " + std::to_string(type));
    }
  }
}

}  // namespace tovanel::bench
