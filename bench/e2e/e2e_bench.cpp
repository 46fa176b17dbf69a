// e2e_bench [seconds per size]: the whole picture path on loopback, at 1280x720 and 1920x1080.
//
// The real `tovanel host` runs as a child on a private Xvfb of the size, with a private
// PulseAudio so that its sound pipeline runs too, against the test signalling server; this
// process is the viewer (a viewing session on 127.0.0.1, sound decoded but not played, as the
// window-less viewer does). A drawing thread paints a code for a running number on the host's
// screen every 100 ms and notes when the X server had it; the viewer wakes on every published
// picture, reads the code back from the frame slot and takes the difference. Both processes
// read the same monotonic clock.
//
// Figures per size: glass-to-glass latency (median, p95), time from starting the viewing
// session to its first picture, CPU seconds per streamed second of the host process and of this
// process without its drawing thread, and the peak resident memory (VmHWM) of each side.

#include "core/log.hpp"
#include "core/switches.hpp"
#include "core/wake.hpp"
#include "session/viewer/viewer.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"

#include "../common.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tovanel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::fail;
using testsupport::built_program;
using testsupport::ChildProcess;

namespace {

// A new code every 100 ms on average, each gap drawn at random from 75 to 125 ms: at a fixed
// 100 ms the codes would keep one phase against the host's 50 ms capture beat, and every sample
// would wait the same part of a capture interval instead of a fair spread of them.
constexpr auto DRAW_GAP_MIN = 75ms;
constexpr auto DRAW_GAP_MAX = 125ms;
// Streaming before the measured span, so that the first key frame and the encoder's start-up
// are not counted.
constexpr auto WARM_UP = 2s;
constexpr auto PASSWORD = "bench7";

// The code: 32 cells in 8 columns and 4 rows over the whole screen, the first 16 the bits of
// the number (least significant first), the other 16 their complements, so that a picture
// caught between two codes or spoilt by the coding never reads as a wrong number.
constexpr int COLUMNS = 8;
constexpr int ROWS = 4;
constexpr int BITS = 16;

bool cell_is_white(std::uint32_t number, int cell) {
  const bool bit = (number >> (cell % BITS)) & 1u;
  return cell < BITS ? bit : !bit;
}

// The number a picture shows, or none when any cell is unclear or a complement does not match.
std::optional<std::uint32_t> read_code(const session::RemoteFrame& frame) {
  const int cw = static_cast<int>(frame.width) / COLUMNS;
  const int ch = static_cast<int>(frame.height) / ROWS;
  bool white[COLUMNS * ROWS];
  for (int cell = 0; cell < COLUMNS * ROWS; ++cell) {
    const int cx = (cell % COLUMNS) * cw + cw / 2;
    const int cy = (cell / COLUMNS) * ch + ch / 2;
    int sum = 0, n = 0;
    for (int y = cy - 8; y <= cy + 8; y += 4)
      for (int x = cx - 8; x <= cx + 8; x += 4) {
        const std::size_t at = (static_cast<std::size_t>(y) * frame.width + x) * 4;
        sum += frame.rgba[at] + frame.rgba[at + 1] + frame.rgba[at + 2];
        n += 3;
      }
    const int mean = sum / n;
    if (mean > 64 && mean < 192) return std::nullopt;
    white[cell] = mean >= 192;
  }
  std::uint32_t number = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    if (white[bit] == white[bit + BITS]) return std::nullopt;
    if (white[bit]) number |= 1u << bit;
  }
  return number;
}

// Draws codes on an X display: each code is painted into a pixmap first and copied onto a
// window that covers the screen in one request, so the X server never shows half a code.
class CodePainter {
 public:
  CodePainter(const std::string& display_name, int width, int height) : width_(width), height_(height) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) fail("cannot open the X display " + display_name);
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    window_ =
        XCreateWindow(display_, root, 0, 0, width, height, 0, DefaultDepth(display_, screen), InputOutput,
                      DefaultVisual(display_, screen), CWOverrideRedirect | CWBackPixel, &attributes);
    pixmap_ = XCreatePixmap(display_, window_, width, height, DefaultDepth(display_, screen));
    black_ = XCreateGC(display_, pixmap_, 0, nullptr);
    XSetForeground(display_, black_, BlackPixel(display_, screen));
    white_ = XCreateGC(display_, pixmap_, 0, nullptr);
    XSetForeground(display_, white_, WhitePixel(display_, screen));
    XMapRaised(display_, window_);
    // The host draws the pointer into its pictures: keep it in a corner, away from every
    // cell's middle.
    XWarpPointer(display_, None, root, 0, 0, 0, 0, 0, 0);
    XSync(display_, False);
  }
  ~CodePainter() {
    XFreeGC(display_, black_);
    XFreeGC(display_, white_);
    XFreePixmap(display_, pixmap_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  CodePainter(const CodePainter&) = delete;
  CodePainter& operator=(const CodePainter&) = delete;

  // Shows `number`; gives the time at which the X server had drawn it.
  Clock::time_point show(std::uint32_t number) {
    const int cw = width_ / COLUMNS;
    const int ch = height_ / ROWS;
    XFillRectangle(display_, pixmap_, black_, 0, 0, width_, height_);
    for (int cell = 0; cell < COLUMNS * ROWS; ++cell)
      if (cell_is_white(number, cell))
        XFillRectangle(display_, pixmap_, white_, (cell % COLUMNS) * cw, (cell / COLUMNS) * ch, cw, ch);
    XCopyArea(display_, pixmap_, window_, black_, 0, 0, width_, height_, 0, 0);
    XSync(display_, False);
    return Clock::now();
  }

 private:
  int width_, height_;
  ::Display* display_ = nullptr;
  Window window_ = 0;
  Pixmap pixmap_ = 0;
  GC black_ = nullptr, white_ = nullptr;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double rusage_cpu(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system CPU seconds of a process, from /proc/<pid>/stat.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain numbers.
  const auto close = text.rfind(')');
  if (close == std::string::npos) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (field 3) ... utime is field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory in MiB, from /proc/<pid>/status ("self" for this process).
double peak_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  fail("no VmHWM for process " + pid);
}

// Starts this process's peak resident memory afresh, so that each size gets its own figure.
void reset_own_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// The 1, 5 and 15 minute load averages, as `uptime` shows them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Figures {
  int width = 0, height = 0;
  std::size_t drawn = 0;
  std::vector<double> latencies_ms;
  double first_picture_s = 0;
  std::uint64_t pictures = 0;
  double streamed_s = 0;
  double host_cpu = 0, viewer_cpu = 0, drawing_cpu = 0;
  double host_peak = 0, viewer_peak = 0;
};

class Bench {
 public:
  Bench() {
    ChildProcess::Options options;
    options.quiet_stderr = true;
    server_ =
        ChildProcess::start({built_program("tests/support/tovanel-test-server"), "--port", "0"}, options);
    auto listening = server_.wait_for_line("listening ", 20s);
    if (!listening) fail("the test signalling server did not start");
    url_ = "ws://127.0.0.1:" + listening->substr(std::string("listening ").size());
  }

  Figures run(core::Runtime& runtime, int width, int height, std::chrono::seconds span) {
    Figures f;
    f.width = width;
    f.height = height;
    testsupport::XvfbServer xvfb(width, height);
    testsupport::PulseServer pulse;
    testsupport::TempDir dir;
    CodePainter painter(xvfb.display(), width, height);
    std::uint32_t number = 1;
    std::map<std::uint32_t, Clock::time_point> drawn;
    std::mutex drawn_mutex;
    drawn[number] = painter.show(number);

    auto host = start_host(xvfb, pulse, dir.path());
    const std::string id = wait_ready(host, dir.path());

    reset_own_peak();
    core::WakeSignal published;
    session::ViewerOptions options;
    options.save_dir = dir.path();
    options.no_clipboard = true;
    options.local_addresses = {"127.0.0.1"};
    const auto started = Clock::now();
    std::optional<session::ViewerHandle> handle = session::spawn_viewer_session(
        runtime, url_, id, PASSWORD, options, [published] { published.notify(); });
    auto shared = handle->shared;

    struct Seen {
      std::uint64_t seq = 0;
      std::shared_ptr<const session::RemoteFrame> frame;
      session::SessionState state;
    };
    const auto look = [&] {
      auto lock = shared->lock();
      return Seen{shared->frame_seq, shared->frame, shared->state};
    };

    for (;;) {
      published.wait_for(100ms);
      const auto seen = look();
      if (auto end = seen.state.end_text()) fail("the viewing session ended: " + *end);
      if (seen.seq > 0) break;
      if (Clock::now() - started > 60s)
        fail("no picture within 60 s (" + session::describe(seen.state) + ")");
    }
    f.first_picture_s = std::chrono::duration<double>(Clock::now() - started).count();

    // Codes drawn in the measured span count; the viewer keeps looking for a second after it
    // so that the last of them can still arrive.
    const auto measure_from = Clock::now() + WARM_UP;
    const auto measure_until = measure_from + span;
    const auto look_until = measure_until + 1s;

    // The drawing thread: new numbers until the measured span is over.
    double drawing_cpu = 0;
    std::thread drawer([&] {
      std::optional<double> cpu_from;
      std::mt19937 random(static_cast<unsigned>(width));
      std::uniform_int_distribution<long> gap_us(std::chrono::microseconds(DRAW_GAP_MIN).count(),
                                                 std::chrono::microseconds(DRAW_GAP_MAX).count());
      for (auto next = Clock::now(); next < measure_until;
           next += std::chrono::microseconds(gap_us(random))) {
        std::this_thread::sleep_until(next);
        if (!cpu_from && Clock::now() >= measure_from) cpu_from = rusage_cpu(RUSAGE_THREAD);
        const auto at = painter.show(++number);
        std::lock_guard lock(drawn_mutex);
        drawn[number] = at;
      }
      drawing_cpu = rusage_cpu(RUSAGE_THREAD) - cpu_from.value_or(0);
    });

    bool measuring = false, measured_span = false;
    double host_cpu_start = 0, viewer_cpu_start = 0;
    std::uint64_t seq_start = 0, last_seq = 0;
    Clock::time_point measuring_since;
    std::set<std::uint32_t> measured;
    for (;;) {
      published.wait_for(50ms);
      const auto now = Clock::now();
      const auto seen = look();
      if (auto end = seen.state.end_text()) fail("the viewing session ended: " + *end);
      if (!measuring && !measured_span && now >= measure_from) {
        measuring = true;
        measuring_since = now;
        host_cpu_start = process_cpu(host.pid());
        viewer_cpu_start = rusage_cpu(RUSAGE_SELF);
        seq_start = seen.seq;
      }
      if (measuring && now >= measure_until) {
        measuring = false;
        measured_span = true;
        f.streamed_s = std::chrono::duration<double>(now - measuring_since).count();
        f.host_cpu = process_cpu(host.pid()) - host_cpu_start;
        f.viewer_cpu = rusage_cpu(RUSAGE_SELF) - viewer_cpu_start;
        f.pictures = seen.seq - seq_start;
        f.host_peak = peak_mib(std::to_string(host.pid()));
        f.viewer_peak = peak_mib("self");
      }
      if (now >= look_until) break;
      if (seen.seq == last_seq || !seen.frame) continue;
      last_seq = seen.seq;
      const auto code = read_code(*seen.frame);
      if (!code || measured.contains(*code)) continue;
      std::lock_guard lock(drawn_mutex);
      const auto it = drawn.find(*code);
      if (it == drawn.end() || it->second < measure_from || it->second >= measure_until) continue;
      measured.insert(*code);
      f.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    }
    drawer.join();
    f.drawing_cpu = drawing_cpu;
    f.drawn = static_cast<std::size_t>(std::count_if(drawn.begin(), drawn.end(), [&](const auto& d) {
      return d.second >= measure_from && d.second < measure_until;
    }));

    // Ending the session before the host goes lets both sides part as they would for a user.
    shared.reset();
    handle.reset();
    std::this_thread::sleep_for(500ms);
    host.stop();
    return f;
  }

 private:
  ChildProcess start_host(const testsupport::XvfbServer& xvfb, const testsupport::PulseServer& pulse,
                          const std::string& dir) {
    ChildProcess::Options options;
    options.env = xvfb.env();
    for (const auto& [k, v] : pulse.env()) options.env[k] = v;
    options.env["TOVANEL_HOST_FILE"] = dir + "/host.json";
    options.env["NO_COLOR"] = "1";
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    options.stderr_path = dir + "/host.log";
    return ChildProcess::start({built_program("src/shell/tovanel"), "--server", url_, "--name", "Bench host",
                                "host", "--password", PASSWORD},
                               options);
  }

  static std::string wait_ready(ChildProcess& host, const std::string& dir) {
    auto ready = host.wait_for_line("READY id=", 30s);
    if (!ready) {
      std::ifstream log(dir + "/host.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      fail("the host did not register:\n" + text);
    }
    const auto start = std::string("READY id=").size();
    return ready->substr(start, ready->find(' ', start) - start);
  }

  ChildProcess server_;
  std::string url_;
};

void print(const Figures& f) {
  std::printf("%dx%d (%.1f s streamed, %llu pictures = %.1f per second)\n", f.width, f.height, f.streamed_s,
              static_cast<unsigned long long>(f.pictures), static_cast<double>(f.pictures) / f.streamed_s);
  std::printf(
      "  glass-to-glass latency:   median %.1f ms, p95 %.1f ms (%zu of %zu codes seen, min %.1f, max %.1f)\n",
      percentile(f.latencies_ms, 0.5), percentile(f.latencies_ms, 0.95), f.latencies_ms.size(), f.drawn,
      percentile(f.latencies_ms, 0), percentile(f.latencies_ms, 1));
  std::printf("  viewer start to first picture: %.2f s\n", f.first_picture_s);
  std::printf(
      "  CPU per streamed second:  host %.3f s, viewer %.3f s (this process %.3f s minus drawing %.3f s)\n",
      f.host_cpu / f.streamed_s, (f.viewer_cpu - f.drawing_cpu) / f.streamed_s, f.viewer_cpu / f.streamed_s,
      f.drawing_cpu / f.streamed_s);
  std::printf("  peak memory (VmHWM):      host %.1f MiB, viewer %.1f MiB\n", f.host_peak, f.viewer_peak);
}

}  // namespace

int main(int argc, char** argv) {
  const long span = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 15;
  if (span <= 0) fail("usage: e2e_bench [seconds per size]");
  const char* log = std::getenv("TOVANEL_LOG");
  core::LogOptions log_options;
  log_options.color = false;
  (void)core::init_logging(core::LogFilter::parse_lenient(log ? log : "warn"), log_options);
  // Like the window-less viewer: sound is decoded and counted, not played.
  core::NO_SOUND_PLAYBACK = true;

  Bench bench;
  core::Runtime runtime;
  std::printf(
      "e2e_bench: `tovanel host` on a private Xvfb and PulseAudio, this process viewing on 127.0.0.1;\n"
      "a new code drawn every %lld to %lld ms, %ld s measured per size after %lld s of warm-up\n",
      static_cast<long long>(DRAW_GAP_MIN.count()), static_cast<long long>(DRAW_GAP_MAX.count()), span,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(WARM_UP).count()));
  std::printf("machine: %ld cores, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  std::fflush(stdout);
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    print(bench.run(runtime, w, h, std::chrono::seconds(span)));
    std::fflush(stdout);
  }
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
