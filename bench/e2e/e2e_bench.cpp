// e2e_bench [--seconds N] [--cores N] [--first-picture-runs N] [--size WxH ...]: the whole
// picture path on loopback, side by side with what else could carry it.
//
// For each screen size a private Xvfb shows codes, a new one every 75 to 125 ms, drawn by a
// thread of this process that notes when the X server had each. Three rows then stream the same
// screen, one after the other, and this process reads the codes back from what the viewer's
// side shows, with the same reader for all three:
//   ours    the real `tovanel host` (with a private PulseAudio, so that its sound runs too)
//           against the test signalling server; this process is the viewer, a viewing session
//           on 127.0.0.1 with sound decoded but not played, as the window-less viewer does;
//   floor   bare GStreamer pipelines on loopback UDP: X capture at 20 a second, OpenH264 with
//           our encoder settings, RTP, and back to RGBA (floor_pipeline.hpp); what these
//           libraries can do at best here;
//   x11vnc  the Debian package serving the same display on 127.0.0.1, read by a small RFB client
//           with raw pixels (rfb_client.hpp); what a Linux user would run instead.
//
// Figures per row: glass-to-glass latency (median, p95), pictures shown per second, bytes per
// second received on the wire (ours: all the connection carries to the viewer, sound, RTCP and
// data channels included; floor: the RTP packets; x11vnc: the RFB stream), CPU seconds per streamed second of
// the serving process and of this process without its drawing thread, and the peak resident memory (VmHWM) of
// each side; then the ratios ours/floor and ours/x11vnc, and for ours the time from starting a viewing
// session to its first picture (the median of --first-picture-runs sessions in a row). With
// --cores N the host's side and the viewer's side run on N cores each (cores.hpp).

#include "cores.hpp"
#include "floor_pipeline.hpp"
#include "process_figures.hpp"
#include "rfb_client.hpp"
#include "screen_code.hpp"
#include "wire_counter.hpp"

#include "core/log.hpp"
#include "core/switches.hpp"
#include "core/wake.hpp"
#include "session/viewer/viewer.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

#include "../common.hpp"
#include "failure.hpp"

#include <CLI/CLI.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tovanel;
using namespace tovanel::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::built_program;
using testsupport::ChildProcess;

namespace {

// A new code every 100 ms on average, each gap drawn at random from 75 to 125 ms: at a fixed
// 100 ms the codes would keep one phase against a 50 ms capture beat, and every sample would
// wait the same part of a capture interval instead of a fair spread of them.
constexpr auto DRAW_GAP_MIN = 75ms;
constexpr auto DRAW_GAP_MAX = 125ms;
// Streaming before the measured span, at the least.
constexpr auto WARM_UP = 2s;
// How long the viewer's side keeps looking after the span, so that its last codes can arrive.
constexpr auto LOOK_AFTER = 1s;
constexpr auto PASSWORD = "bench7";

// The codes drawn on the host's screen and when the viewer's side first showed each.
class Stopwatch {
 public:
  explicit Stopwatch(CodePainter& painter) : painter_(painter) {}

  // Codes drawn from `from` until `until` are timed from now on; earlier results are dropped.
  void open(Clock::time_point from, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    from_ = from;
    until_ = until;
    timed_.clear();
    latencies_ms_.clear();
  }

  // Draws the next code. One thread draws at a time.
  void draw_next() {
    const std::uint32_t number = last_drawn() + 1;
    const auto at = painter_.show(number);
    std::lock_guard lock(mutex_);
    drawn_[number] = at;
    last_drawn_ = number;
  }

  std::uint32_t last_drawn() const {
    std::lock_guard lock(mutex_);
    return last_drawn_;
  }

  // Whether the viewer's side has shown a code drawn after code `number`.
  bool seen_after(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    return newest_seen_ > number;
  }

  // A picture the viewer's side shows; from any thread.
  void seen(const Picture& picture) {
    const auto now = Clock::now();
    const auto code = read_code(picture);
    if (!code) return;
    std::lock_guard lock(mutex_);
    newest_seen_ = std::max(newest_seen_, *code);
    const auto it = drawn_.find(*code);
    if (it == drawn_.end() || it->second < from_ || it->second >= until_ || timed_.contains(*code)) return;
    timed_.insert(*code);
    latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
  }

  std::vector<double> latencies_ms() const {
    std::lock_guard lock(mutex_);
    return latencies_ms_;
  }

  std::size_t drawn_in_span() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [number, at] : drawn_) n += at >= from_ && at < until_;
    return n;
  }

 private:
  CodePainter& painter_;
  mutable std::mutex mutex_;
  std::uint32_t last_drawn_ = 0, newest_seen_ = 0;
  std::map<std::uint32_t, Clock::time_point> drawn_;
  Clock::time_point from_, until_;
  std::set<std::uint32_t> timed_;
  std::vector<double> latencies_ms_;
};

// One row while it streams: its serving process and the counters of the viewer's side.
class Row {
 public:
  virtual ~Row() = default;
  virtual pid_t host_pid() const = 0;
  // Pictures the viewer's side has shown, and bytes it has received, so far.
  virtual std::uint64_t pictures() const = 0;
  virtual std::uint64_t wire_bytes() const = 0;
  // Waits up to `timeout` on the viewer's side, handing the stopwatch what it shows where the
  // side's own thread does not; gives up the bench when the row has broken down.
  virtual void pump(std::chrono::milliseconds timeout) = 0;
};

struct RowFigures {
  std::vector<double> latencies_ms;
  std::size_t drawn = 0;
  double streamed_s = 0;
  std::uint64_t pictures = 0, wire_bytes = 0;
  double host_cpu = 0, viewer_cpu = 0;  // over the span; the viewer's without the drawing
  double host_peak = 0, viewer_peak = 0;
};

// Streams `row` while codes are drawn: a warm-up, then `span` measured; takes its figures.
RowFigures measure(const std::string& name, Row& row, Stopwatch& stopwatch, const CorePlan& cores,
                   std::chrono::seconds span) {
  const auto row_start = Clock::now();
  const auto deadline = row_start + 60s;
  while (row.pictures() == 0) {
    row.pump(100ms);
    if (Clock::now() > deadline) give_up(name + ": no picture within 60 s");
  }
  // Nothing is timed before the span opens.
  stopwatch.open(Clock::time_point::max(), Clock::time_point::max());
  const std::uint32_t before_row = stopwatch.last_drawn();

  // The drawing thread belongs to the host's side: it is the person at that screen.
  std::atomic<double> drawing_cpu{0};
  std::jthread drawer([&](std::stop_token stop) {
    pin_this_thread(cores.host());
    std::mt19937 random(static_cast<unsigned>(span.count()));
    std::uniform_int_distribution<long> gap_us(std::chrono::microseconds(DRAW_GAP_MIN).count(),
                                               std::chrono::microseconds(DRAW_GAP_MAX).count());
    for (auto next = Clock::now(); !stop.stop_requested();
         next += std::chrono::microseconds(gap_us(random))) {
      std::this_thread::sleep_until(next);
      if (stop.stop_requested()) break;
      stopwatch.draw_next();
      drawing_cpu = own_cpu(RUSAGE_THREAD);
    }
  });

  // The warm-up lasts until the viewer's side shows codes drawn in this row, and at least
  // WARM_UP: the first key frame and each row's start-up stay out of the figures, and so do the
  // seconds x11vnc takes after a viewer connects before it sends updates as the screen changes.
  while (Clock::now() < row_start + WARM_UP || !stopwatch.seen_after(before_row)) {
    row.pump(50ms);
    if (Clock::now() > deadline) give_up(name + ": the viewer's side did not follow the screen within 60 s");
  }

  RowFigures f;
  const auto from = Clock::now();
  const auto until = from + span;
  stopwatch.open(from, until);
  const double host_cpu_start = process_cpu(row.host_pid());
  const double viewer_cpu_start = own_cpu(RUSAGE_SELF);
  const double drawing_cpu_start = drawing_cpu;
  const std::uint64_t pictures_start = row.pictures();
  const std::uint64_t bytes_start = row.wire_bytes();
  while (Clock::now() < until) row.pump(50ms);
  f.streamed_s = std::chrono::duration<double>(Clock::now() - from).count();
  f.host_cpu = process_cpu(row.host_pid()) - host_cpu_start;
  f.viewer_cpu = own_cpu(RUSAGE_SELF) - viewer_cpu_start - (drawing_cpu - drawing_cpu_start);
  f.pictures = row.pictures() - pictures_start;
  f.wire_bytes = row.wire_bytes() - bytes_start;
  f.host_peak = peak_mib(std::to_string(row.host_pid()));
  f.viewer_peak = peak_mib("self");

  // No new codes after the span; the viewer's side keeps looking a little so that the last of
  // them can still arrive.
  drawer.request_stop();
  drawer.join();
  const auto look_until = Clock::now() + LOOK_AFTER;
  while (Clock::now() < look_until) row.pump(50ms);
  f.latencies_ms = stopwatch.latencies_ms();
  f.drawn = stopwatch.drawn_in_span();
  return f;
}

// Starts a serving process of the host's side on the host's cores.
ChildProcess start_on_host_side(const CorePlan& cores, const std::vector<std::string>& argv,
                                const ChildProcess::Options& options) {
  PinnedScope pinned(cores.host());
  return ChildProcess::start(argv, options);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- ours: `tovanel host` and a viewing session in this process ----

class OursRow final : public Row {
 public:
  OursRow(ChildProcess& host, session::ViewerHandle& viewer, core::WakeSignal published, Stopwatch& stopwatch)
      : host_(host), viewer_(viewer), published_(std::move(published)), stopwatch_(stopwatch) {}

  pid_t host_pid() const override { return host_.pid(); }
  std::uint64_t pictures() const override { return last_seq_; }
  std::uint64_t wire_bytes() const override { return wire_bytes_received(); }

  void pump(std::chrono::milliseconds timeout) override {
    published_.wait_for(timeout);
    std::shared_ptr<const session::RemoteFrame> frame;
    std::uint64_t seq = 0;
    {
      auto lock = viewer_.shared->lock();
      if (auto end = viewer_.shared->state.end_text()) give_up("ours: the viewing session ended: " + *end);
      seq = viewer_.shared->frame_seq;
      frame = viewer_.shared->frame;
    }
    if (seq == last_seq_ || !frame) return;
    last_seq_ = seq;
    stopwatch_.seen(Picture{frame->rgba.data(), frame->width, frame->height, std::size_t{frame->width} * 4});
  }

 private:
  ChildProcess& host_;
  session::ViewerHandle& viewer_;
  core::WakeSignal published_;
  Stopwatch& stopwatch_;
  std::uint64_t last_seq_ = 0;
};

struct OursFigures {
  RowFigures row;
  std::vector<double> first_picture_s;
};

class Ours {
 public:
  Ours(core::Runtime& runtime, std::string url) : runtime_(runtime), url_(std::move(url)) {}

  OursFigures run(const testsupport::XvfbServer& xvfb, const testsupport::PulseServer& pulse,
                  const std::string& dir, Stopwatch& stopwatch, const CorePlan& cores,
                  std::chrono::seconds span, int first_picture_runs) {
    ChildProcess host = start_host(xvfb, pulse, dir, cores);
    const std::string id = wait_ready(host, dir);
    if (!host.wait_for_line("controlled=false", 10s)) give_up("ours: the host gave no status after READY");

    OursFigures f;
    core::WakeSignal published;
    std::optional<session::ViewerHandle> viewer;
    for (int run = 1; run <= first_picture_runs; ++run) {
      reset_own_peak();
      const auto started = Clock::now();
      viewer = connect(id, dir, published);
      for (;;) {
        published.wait_for(100ms);
        auto lock = viewer->shared->lock();
        if (auto end = viewer->shared->state.end_text()) give_up("ours: the viewing session ended: " + *end);
        if (viewer->shared->frame_seq > 0) break;
        if (Clock::now() - started > 60s)
          give_up("ours: no picture within 60 s (" + session::describe(viewer->shared->state) + ")");
      }
      f.first_picture_s.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      if (run < first_picture_runs) leave(host, viewer);
    }

    OursRow row(host, *viewer, published, stopwatch);
    f.row = measure("ours", row, stopwatch, cores, span);
    // Ending the session before the host goes lets both sides part as they would for a user.
    leave(host, viewer);
    host.stop();
    return f;
  }

 private:
  session::ViewerHandle connect(const std::string& id, const std::string& dir, core::WakeSignal published) {
    session::ViewerOptions options;
    options.save_dir = dir;
    options.no_clipboard = true;
    options.local_addresses = {"127.0.0.1"};
    return session::spawn_viewer_session(runtime_, url_, id, PASSWORD, options,
                                         [published] { published.notify(); });
  }

  // Ends the viewing session and waits until the host has let it go, ready for the next.
  static void leave(ChildProcess& host, std::optional<session::ViewerHandle>& viewer) {
    viewer.reset();
    if (!host.wait_for_line("controlled=true", 10s) || !host.wait_for_line("controlled=false", 30s))
      give_up("ours: the host did not see the viewer leave");
  }

  ChildProcess start_host(const testsupport::XvfbServer& xvfb, const testsupport::PulseServer& pulse,
                          const std::string& dir, const CorePlan& cores) {
    ChildProcess::Options options;
    options.env = xvfb.env();
    for (const auto& [k, v] : pulse.env()) options.env[k] = v;
    options.env["TOVANEL_HOST_FILE"] = dir + "/host.json";
    options.env["NO_COLOR"] = "1";
    options.unset_env = {"TOVANEL_SERVER", "TOVANEL_FORCE_RELAY", "TOVANEL_LOG"};
    options.stderr_path = dir + "/host.log";
    return start_on_host_side(cores,
                              {built_program("src/shell/tovanel"), "--server", url_, "--name", "Bench host",
                               "host", "--password", PASSWORD},
                              options);
  }

  static std::string wait_ready(ChildProcess& host, const std::string& dir) {
    auto ready = host.wait_for_line("READY id=", 30s);
    if (!ready) give_up("ours: the host did not register:\n" + file_text(dir + "/host.log"));
    const auto start = std::string("READY id=").size();
    return ready->substr(start, ready->find(' ', start) - start);
  }

  core::Runtime& runtime_;
  std::string url_;
};

// ---- floor: bare GStreamer pipelines on loopback UDP ----

class FloorRow final : public Row {
 public:
  FloorRow(ChildProcess& sender, FloorReceiver& receiver, std::string log)
      : sender_(sender), receiver_(receiver), log_(std::move(log)) {}

  pid_t host_pid() const override { return sender_.pid(); }
  std::uint64_t pictures() const override { return receiver_.pictures(); }
  std::uint64_t wire_bytes() const override { return wire_bytes_received(); }

  void pump(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    if (auto failure = receiver_.failure()) give_up("floor: the receiving pipeline failed: " + *failure);
    if (!sender_.running()) give_up("floor: the sending pipeline ended:\n" + file_text(log_));
  }

 private:
  ChildProcess& sender_;
  FloorReceiver& receiver_;
  std::string log_;
};

RowFigures run_floor(const testsupport::XvfbServer& xvfb, const std::string& dir, Stopwatch& stopwatch,
                     const CorePlan& cores, std::chrono::seconds span) {
  const int port = testsupport::free_udp_port();
  reset_own_peak();
  FloorReceiver receiver(port, [&stopwatch](const Picture& picture) { stopwatch.seen(picture); });
  ChildProcess::Options options;
  options.stderr_path = dir + "/floor.log";
  ChildProcess sender = start_on_host_side(cores,
                                           {std::filesystem::read_symlink("/proc/self/exe"), "--floor-sender",
                                            xvfb.display(), std::to_string(port)},
                                           options);
  if (!sender.wait_for_line("SENDING", 30s))
    give_up("floor: the sending pipeline did not start:\n" + file_text(options.stderr_path));
  FloorRow row(sender, receiver, options.stderr_path);
  auto f = measure("floor", row, stopwatch, cores, span);
  sender.stop();
  return f;
}

// ---- x11vnc and an RFB client in this process ----

class X11vncRow final : public Row {
 public:
  X11vncRow(ChildProcess& server, RfbClient& client, std::string log)
      : server_(server), client_(client), log_(std::move(log)) {}

  pid_t host_pid() const override { return server_.pid(); }
  std::uint64_t pictures() const override { return client_.updates(); }
  std::uint64_t wire_bytes() const override { return client_.bytes_read(); }

  void pump(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    if (auto failure = client_.failure()) give_up("x11vnc: " + *failure + "\n" + file_text(log_));
  }

 private:
  ChildProcess& server_;
  RfbClient& client_;
  std::string log_;
};

RowFigures run_x11vnc(const testsupport::XvfbServer& xvfb, const std::string& dir, Stopwatch& stopwatch,
                      const CorePlan& cores, std::chrono::seconds span) {
  const int port = testsupport::free_tcp_port();
  ChildProcess::Options options;
  options.stderr_path = dir + "/x11vnc.log";
  // Its defaults otherwise, as a user would start it; loopback only, no password.
  ChildProcess server =
      start_on_host_side(cores,
                         {"x11vnc", "-display", xvfb.display(), "-localhost", "-noipv6", "-rfbport",
                          std::to_string(port), "-nopw", "-forever", "-shared", "-norc"},
                         options);
  if (!server.wait_for_line("PORT=", 30s))
    give_up("x11vnc did not start (`scripts/install-deps --bench` installs it):\n" +
            file_text(options.stderr_path));
  reset_own_peak();
  RfbClient client(port, [&stopwatch](const Picture& picture) { stopwatch.seen(picture); });
  X11vncRow row(server, client, options.stderr_path);
  return measure("x11vnc", row, stopwatch, cores, span);
}

// ---- the table ----

struct Columns {
  double median, p95, per_second, wire_kb, host_cpu, viewer_cpu, host_peak, viewer_peak;
};

Columns columns(const RowFigures& f) {
  return {percentile(f.latencies_ms, 0.5),
          percentile(f.latencies_ms, 0.95),
          static_cast<double>(f.pictures) / f.streamed_s,
          static_cast<double>(f.wire_bytes) / f.streamed_s / 1000,
          f.host_cpu / f.streamed_s,
          f.viewer_cpu / f.streamed_s,
          f.host_peak,
          f.viewer_peak};
}

void print_row(const char* name, const RowFigures& f) {
  const auto c = columns(f);
  const std::string codes = std::to_string(f.latencies_ms.size()) + "/" + std::to_string(f.drawn);
  std::printf("  %-12s %7.1f %7.1f %9s %8.1f %9.1f %8.3f %8.3f %8.1f %8.1f\n", name, c.median, c.p95,
              codes.c_str(), c.per_second, c.wire_kb, c.host_cpu, c.viewer_cpu, c.host_peak, c.viewer_peak);
}

// x / y with two decimals, or two significant digits when it is that small; "-" without a y.
std::string ratio(double x, double y) {
  char text[32];
  if (y <= 0) return "-";
  const double r = x / y;
  std::snprintf(text, sizeof text, r > 0 && r < 0.1 ? "%.2g" : "%.2f", r);
  return text;
}

void print_ratio(const char* name, const RowFigures& ours, const RowFigures& other) {
  const auto a = columns(ours), b = columns(other);
  std::printf("  %-12s %7s %7s %9s %8s %9s %8s %8s %8s %8s\n", name, ratio(a.median, b.median).c_str(),
              ratio(a.p95, b.p95).c_str(), "", ratio(a.per_second, b.per_second).c_str(),
              ratio(a.wire_kb, b.wire_kb).c_str(), ratio(a.host_cpu, b.host_cpu).c_str(),
              ratio(a.viewer_cpu, b.viewer_cpu).c_str(), ratio(a.host_peak, b.host_peak).c_str(),
              ratio(a.viewer_peak, b.viewer_peak).c_str());
}

struct Options {
  int seconds = 15;
  int cores = 0;
  int first_picture_runs = 1;
  std::vector<std::string> sizes{"1280x720", "1920x1080"};
};

std::pair<int, int> parse_size(const std::string& text) {
  int w = 0, h = 0;
  char x = 0;
  if (std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 320 || h < 240)
    give_up("--size " + text + ": give WIDTHxHEIGHT, at least 320x240");
  return {w, h};
}

int run(const Options& o) {
  std::vector<std::pair<int, int>> sizes;
  for (const auto& s : o.sizes) sizes.push_back(parse_size(s));

  // Before any thread starts, so that every thread of this process is on the viewer's side.
  const CorePlan cores = o.cores > 0 ? CorePlan(o.cores) : CorePlan();
  const char* log = std::getenv("TOVANEL_LOG");
  core::LogOptions log_options;
  log_options.color = false;
  (void)core::init_logging(core::LogFilter::parse_lenient(log ? log : "warn"), log_options);
  // Like the window-less viewer: sound is decoded and counted, not played.
  core::NO_SOUND_PLAYBACK = true;
  start_counting_wire_bytes();

  // The signalling server stands for the network between the sides: on no side's cores.
  std::optional<testsupport::TestServer> server;
  {
    PinnedScope pinned(cores.all());
    ChildProcess::Options quiet;
    quiet.quiet_stderr = true;
    server.emplace(std::vector<std::string>{}, quiet);
  }
  core::Runtime runtime;
  Ours ours(runtime, server->url());
  const auto span = std::chrono::seconds(o.seconds);

  std::printf(
      "e2e_bench: ours, the GStreamer floor and x11vnc on one private Xvfb per size, viewed from this\n"
      "process on 127.0.0.1; a new code drawn every %lld to %lld ms, %d s measured per row after a warm-up "
      "of "
      "at least %lld s\n",
      static_cast<long long>(DRAW_GAP_MIN.count()), static_cast<long long>(DRAW_GAP_MAX.count()), o.seconds,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(WARM_UP).count()));
  std::printf("machine: %ld cores, load average %s; %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              load_average().c_str(), cores.describe().c_str());
  std::fflush(stdout);

  for (const auto& [w, h] : sizes) {
    std::optional<testsupport::XvfbServer> xvfb;
    std::optional<testsupport::PulseServer> pulse;
    {
      PinnedScope pinned(cores.host());
      xvfb.emplace(w, h);
      pulse.emplace();
    }
    testsupport::TempDir dir;
    CodePainter painter(xvfb->display(), w, h);
    Stopwatch stopwatch(painter);
    stopwatch.draw_next();

    const auto mine = ours.run(*xvfb, *pulse, dir.path(), stopwatch, cores, span, o.first_picture_runs);
    const auto floor = run_floor(*xvfb, dir.path(), stopwatch, cores, span);
    const auto vnc = run_x11vnc(*xvfb, dir.path(), stopwatch, cores, span);

    std::printf("\n%dx%d (load average now %s)\n", w, h, load_average().c_str());
    std::printf("  %-12s %15s %9s %8s %9s %17s %17s\n", "", "glass-to-glass", "codes", "pictures", "wire",
                "CPU s per s", "peak MiB");
    std::printf("  %-12s %7s %7s %9s %8s %9s %8s %8s %8s %8s\n", "row", "median", "p95", "seen", "per s",
                "kB/s", "host", "viewer", "host", "viewer");
    print_row("ours", mine.row);
    print_row("floor", floor);
    print_row("x11vnc", vnc);
    print_ratio("ours/floor", mine.row, floor);
    print_ratio("ours/x11vnc", mine.row, vnc);
    std::string runs;
    for (double s : mine.first_picture_s) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%.2f", runs.empty() ? "" : ", ", s);
      runs += text;
    }
    std::printf("  viewer start to first picture (ours): median %.2f s of %zu (%s s)\n",
                percentile(mine.first_picture_s, 0.5), mine.first_picture_s.size(), runs.c_str());
    std::fflush(stdout);
  }
  std::printf("\nload average at the end %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor row's sender runs as a child of this same program.
  if (argc == 4 && std::string(argv[1]) == "--floor-sender") {
    try {
      return run_floor_sender(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 10)));
    } catch (const Failure& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }

  Options o;
  CLI::App app{
      "Glass-to-glass latency, pictures, wire bytes, CPU and memory of ours, the GStreamer floor and "
      "x11vnc, side by side on one Xvfb."};
  app.add_option("--seconds", o.seconds, "Seconds measured per row and size")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--cores", o.cores,
                 "Pin the host's side and the viewer's side to this many cores each (0: no pinning)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--first-picture-runs", o.first_picture_runs,
                 "Viewing sessions in a row timed from start to first picture (ours)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--size", o.sizes, "Screen sizes, WIDTHxHEIGHT")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    // Every child has been stopped on the way here.
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
}
