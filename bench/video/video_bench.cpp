// Per-picture cost of the video path on a screen-like sequence: capture from a private Xvfb
// (MIT-SHM), RGBA -> I420, H.264 encode, decode, I420 -> RGBA; and the bytes each picture costs.
// Prints figures only.

#include "media/codec.hpp"
#include "platform/x11/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Draws an artificial desktop on a private X server, captures it back and sends each picture
// through conversion, encoding and decoding, with a separate time for each stage. run() does this
// for one screen size: Desktop makes a picture, show() puts it on the server, the grabber reads
// it, and the stages after that work on the captured copy. The pictures must pass in order,
// because the encoder and decoder carry state from one to the next. Each Series gathers the values
// of one stage, and the table is printed after the last picture.
extern char** environ;

namespace {

using namespace tovanel;
using Clock = std::chrono::steady_clock;

// With pictures 50 ms apart in stream time, this is six seconds of video per size.
constexpr int frames_per_size = 120;

// A private Xvfb on a display number it picks itself.
class Xvfb {
 public:
  // Returns once the server has reported its display number, or has ended without one. On failure
  // display_ stays empty, which connect() treats as no server.
  Xvfb(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe's write end as descriptor 3, the one named after -displayfd.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-noreset",     "-nolisten",
                          "tcp",  "-screen",    "0", screen.c_str(), nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before the read: while it is open, a
    // server that dies silently would never cause end of file, and the read would hang.
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = pid_ > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    // The server writes its number as text: "7" and a newline become ":7".
    if (n > 0) display_ = std::string(":") + std::to_string(std::atoi(buf));
  }
  ~Xvfb() {
    // The check matters: kill with -1 would signal every process this user may signal. waitpid
    // then reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A desktop: a background, two still windows full of text, one window that moves, and a line of
// text that grows by a few characters per picture (someone typing).
class Desktop {
 public:
  // pixels_ is still empty here, so everything drawn goes to base_, the unchanging part that each
  // picture starts from.
  Desktop(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), base_(static_cast<std::size_t>(w) * h * 4) {
    fill(0, 0, w, h, 58, 110, 165);
    window(w / 20, h / 12, w / 2, h * 2 / 3, 1);
    window(w / 2, h / 3, w * 2 / 5, h / 2, 2);
  }

  tovanel::media::CapturedFrame picture(int k) {
    pixels_ = base_;  // drawing goes to pixels_ while it holds a picture, else to base_
    // The moving window: a fifth of the screen, 12 pixels to the right per picture.
    std::uint32_t ww = w_ / 5, wh = h_ / 5;
    // The window wraps around. At 1280 wide it is 256 wide and x stays below 1024: picture 85 is
    // at 1020, picture 86 at 1032 % 1024 = 8.
    window((static_cast<std::uint32_t>(k) * 12) % (w_ - ww), h_ / 2, ww, wh, 3);
    // Typing: a line in the first window grows by two characters per picture.
    text(w_ / 20 + 12, h_ / 12 + 40 + 18 * 12, static_cast<std::uint32_t>(k * 2) % 70, 9);
    tovanel::media::CapturedFrame f{std::move(pixels_), w_, h_};
    // A moved-from vector has no guaranteed content. clear() makes it empty, the state that fill()
    // tests for.
    pixels_.clear();
    return f;
  }

 private:
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
            std::uint8_t g, std::uint8_t b) {
    auto& px = pixels_.empty() ? base_ : pixels_;
    // Rectangles are cut at the right and bottom edges, so callers may draw past them.
    for (std::uint32_t y = y0; y < std::min(h_, y0 + h); ++y)
      for (std::uint32_t x = x0; x < std::min(w_, x0 + w); ++x) {
        std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w_ + x) * 4;
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
      }
  }
  // Characters as 6x10 cells of pseudo-random strokes: close enough to text for the encoder.
  void text(std::uint32_t x0, std::uint32_t y0, std::uint32_t chars, std::uint32_t seed) {
    // The same seed gives the same strokes, so redrawn text does not change from picture to
    // picture.
    std::mt19937 rng(seed);
    for (std::uint32_t c = 0; c < chars; ++c) {
      // One random number makes one character, 5 pixels wide and 10 high. The cell has 50 pixels,
      // so after the first 31 bits the pattern repeats. Characters start 7 pixels apart.
      std::uint32_t bits = rng();
      for (std::uint32_t cy = 0; cy < 10; ++cy)
        for (std::uint32_t cx = 0; cx < 5; ++cx)
          if ((bits >> ((cy * 5 + cx) % 31)) & 1) fill(x0 + c * 7 + cx, y0 + cy, 1, 1, 20, 20, 20);
    }
  }
  void window(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    fill(x, y, w, h, 250, 250, 250);
    fill(x, y, w, 24, 220, 220, 225);
    // Lines are 18 pixels apart and stop before the bottom edge: a window 480 high gets 24. Their
    // lengths vary from 20 to 69 characters, less if the window is narrow, and each line has its
    // own seed.
    for (std::uint32_t line = 0; 40 + line * 18 + 10 < h; ++line)
      text(x + 12, y + 40 + line * 18, std::min<std::uint32_t>((w - 24) / 7, 20 + (line * 37 + seed) % 50),
           seed * 1000 + line);
  }

  std::uint32_t w_, h_;
  std::vector<std::uint8_t> base_;
  std::vector<std::uint8_t> pixels_;
};

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // Sorts in place, so the order of adding is lost. With 120 values, 0.5 picks element 60; 1.0
  // would give 120 and is capped to 119, the largest. An empty series gives 0.
  double at(double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Shows the picture on the X screen, so that capture reads it back.
void show(Display* d, const tovanel::media::CapturedFrame& f, std::vector<std::uint8_t>& bgrx, GC gc) {
  bgrx.resize(f.rgba.size());
  // Swaps red and blue for the server's pixel layout; the fourth byte carries no colour.
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
    bgrx[i] = f.rgba[i + 2];
    bgrx[i + 1] = f.rgba[i + 1];
    bgrx[i + 2] = f.rgba[i];
    bgrx[i + 3] = 0;
  }
  // The image only points at bgrx and does not copy it, so the buffer must stay as it is until
  // XPutImage has returned.
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bgrx.data()), f.width, f.height, 32, 0);
  XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, 0, 0, f.width, f.height);
  image->data = nullptr;  // ours, not Xlib's
  XDestroyImage(image);
  // Waits until the server has handled the request; otherwise the next grab could still read the
  // previous picture.
  XSync(d, False);
}

// The display's connection, or null when it is not ours: another X server on the machine may
// answer on the same number (abstract sockets are shared across private /tmp folders).
Display* connect(const Xvfb& xvfb, std::uint32_t w, std::uint32_t h) {
  if (xvfb.display().empty()) return nullptr;
  Display* d = XOpenDisplay(xvfb.display().c_str());
  if (d != nullptr && (static_cast<std::uint32_t>(DisplayWidth(d, 0)) != w ||
                       static_cast<std::uint32_t>(DisplayHeight(d, 0)) != h)) {
    XCloseDisplay(d);
    d = nullptr;
  }
  return d;
}

int run(std::uint32_t w, std::uint32_t h) {
  // Declared before the grabber, so it is destroyed after it: the server outlives its user.
  std::unique_ptr<Xvfb> xvfb;
  Display* d = nullptr;
  for (int attempt = 0; attempt < 5 && d == nullptr; ++attempt) {
    // The new server starts before the assignment destroys the old one, so it cannot pick the
    // display number that just failed while the old one still holds it.
    xvfb = std::make_unique<Xvfb>(static_cast<int>(w), static_cast<int>(h));
    d = connect(*xvfb, w, h);
  }
  if (d == nullptr) {
    std::fprintf(stderr, "could not start a private Xvfb\n");
    return 1;
  }
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  auto grabber = platform::x11::ScreenGrabber::open(xvfb->display(), 0, 0, w, h, true, true);
  auto encoder = media::H264Encoder::create();
  auto decoder = media::H264Decoder::create();
  if (!grabber || !encoder || !decoder) {
    std::fprintf(stderr, "could not set up the video path\n");
    return 1;
  }

  Desktop desktop(w, h);
  std::vector<std::uint8_t> bgrx;
  // One buffer serves all pictures, so its allocation is not part of any conversion time.
  media::I420Buffer yuv(w, h);
  Series capture, swizzle, to_i420, encode, decode, to_rgba, bytes;
  double keyframe_bytes = 0, psnr_sum = 0;
  int skipped = 0, pictures = 0;
  for (int k = 0; k < frames_per_size; ++k) {
    show(d, desktop.picture(k), bgrx, gc);

    auto t = Clock::now();
    auto picture = (*grabber)->grab();
    capture.add(ms_since(t));
    if (!picture) {
      std::fprintf(stderr, "capture failed: %s\n", picture.error().to_string().c_str());
      return 1;
    }

    // The conversion inside capture, on its own.
    std::vector<std::uint8_t> converted(bgrx.size());
    // bgrx still holds what show() sent. The output buffer is allocated before the clock starts,
    // and its content is not used afterwards.
    t = Clock::now();
    platform::x11::bgrx_to_rgba(bgrx.data(), static_cast<std::size_t>(w) * 4, converted.data(),
                                static_cast<std::size_t>(w) * 4, w, h);
    swizzle.add(ms_since(t));

    t = Clock::now();
    media::rgba_to_i420(picture->rgba.data(), static_cast<std::size_t>(w) * 4, yuv);
    to_i420.add(ms_since(t));

    t = Clock::now();
    auto encoded = encoder->encode_i420(yuv.view(), false, std::chrono::milliseconds(50 * k));
    double encode_ms = ms_since(t);
    if (!encoded) {
      std::fprintf(stderr, "%s\n", encoded.error().to_string().c_str());
      return 1;
    }
    // No data means the encoder skipped the picture. It has already counted for capture and
    // conversion, but adds nothing to the encode, decode, size or PSNR figures.
    if (encoded->data.empty()) {
      ++skipped;
      continue;
    }
    encode.add(encode_ms);
    // Only the first picture's key frame is kept apart; a later one would count among the others.
    if (encoded->keyframe && k == 0) {
      keyframe_bytes = static_cast<double>(encoded->data.size());
    } else {
      bytes.add(static_cast<double>(encoded->data.size()));
    }

    t = Clock::now();
    auto decoded = decoder->decode(encoded->data);
    double decode_ms = ms_since(t);
    // The outer check catches an error, the inner one a decoder that has no picture to give yet.
    // Either ends the run.
    if (!decoded || !*decoded) {
      std::fprintf(stderr, "decode gave no picture at %d\n", k);
      return 1;
    }
    decode.add(decode_ms);

    t = Clock::now();
    auto rgba = media::i420_to_rgba(**decoded);
    to_rgba.add(ms_since(t));

    double sum = 0;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      // Alpha is left out of the comparison, hence the 3/4 below: 1280x720 has 3,686,400 bytes but
      // 2,764,800 colour samples.
      if (i % 4 == 3) continue;
      double diff = static_cast<double>(rgba[i]) - picture->rgba[i];
      sum += diff * diff;
    }
    double mse = sum / (static_cast<double>(rgba.size()) * 3 / 4);
    // Identical pictures would divide by zero, so they count as 99 dB. A mean squared error of
    // 65.025 gives a ratio of 1000, which is 30 dB.
    psnr_sum += mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    ++pictures;
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);

  std::printf("%ux%u, %d pictures (shared memory: %s, encoder skipped %d)\n", w, h, frames_per_size,
              (*grabber)->uses_shm() ? "yes" : "no", skipped);
  std::printf("  %-28s %8s %8s\n", "ms per picture", "median", "p95");
  auto row = [](const char* name, Series& s) {
    std::printf("  %-28s %8.2f %8.2f\n", name, s.at(0.5), s.at(0.95));
  };
  row("capture (XShm + to RGBA)", capture);
  row("  of which BGRX -> RGBA", swizzle);
  row("RGBA -> I420", to_i420);
  row("H.264 encode", encode);
  row("H.264 decode", decode);
  row("I420 -> RGBA", to_rgba);
  std::printf("  bytes per picture: key frame %.0f; others median %.0f, p95 %.0f, max %.0f\n", keyframe_bytes,
              bytes.at(0.5), bytes.at(0.95), bytes.at(1.0));
  std::printf("  mean RGB PSNR after decode: %.1f dB\n", pictures ? psnr_sum / pictures : 0.0);
  return 0;
}

}  // namespace

int main() {
  int status = 0;
  // With |= the second size runs even if the first failed, and the exit status is nonzero if
  // either did.
  status |= run(1280, 720);
  std::printf("\n");
  status |= run(1920, 1080);
  return status;
}
