#include "platform/x11/x11_display.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/x11/x_error.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

// Xlib's Status macro would shadow core::Status.
#undef Status

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tovanel::platform::x11 {

using core::Error;
using core::Result;
using core::Status;

namespace {

constexpr std::size_t max_displays = 16;

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<::Display, DisplayCloser>;

Result<Connection> open_connection(const std::string& name) {
  ::Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = !name.empty() ? name : (env != nullptr ? env : "");
    return Error("could not open the X display \"" + shown + "\"");
  }
  return Connection(d);
}

// The product code from the EDID of the monitor's first output (what other systems call the
// model number); 0 for virtual monitors and outputs without EDID.
std::uint32_t model_number(::Display* d, const XRRMonitorInfo& m) {
  if (m.noutput < 1 || m.outputs == nullptr) return 0;
  Atom edid = XInternAtom(d, "EDID", True);
  if (edid == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap;
  int rc = XRRGetOutputProperty(d, m.outputs[0], edid, 0, 32, False, False, AnyPropertyType, &type, &format,
                                &items, &after, &data);
  std::uint32_t model = 0;
  if (rc == Success && !trap.failed() && data != nullptr && format == 8 && items >= 12)
    model = static_cast<std::uint32_t>(data[10]) | (static_cast<std::uint32_t>(data[11]) << 8);
  if (data != nullptr) XFree(data);
  return model;
}

// Monitors in XRandR's order. A server without RandR 1.5 has one monitor: the whole screen.
Result<std::vector<DisplayDesc>> query_monitors(::Display* d) {
  std::vector<DisplayDesc> out;
  Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool has_monitors = XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
  if (!has_monitors) {
    DisplayDesc whole;
    whole.id = 0;
    whole.name = "screen";
    whole.bounds = {0, 0, static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
                    static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
    whole.main = true;
    out.push_back(std::move(whole));
    return out;
  }
  XErrorTrap trap;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
  if (trap.failed() || monitors == nullptr) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return Error("XRandR did not list the monitors (X error " + std::to_string(trap.error_code()) + ")");
  }
  for (int i = 0; i < count && out.size() < max_displays; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    DisplayDesc desc;
    desc.id = static_cast<std::uint32_t>(m.name);
    if (char* atom_name = XGetAtomName(d, m.name)) {
      desc.name = atom_name;
      XFree(atom_name);
    }
    desc.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                   static_cast<double>(m.height)};
    desc.main = m.primary != 0;
    desc.model = model_number(d, m);
    out.push_back(std::move(desc));
  }
  XRRFreeMonitors(monitors);
  return out;
}

bool is_bgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0x00ff00 && image->blue_mask == 0x0000ff;
}

// Draws the pointer into a B,G,R,X buffer whose top left is at (origin_x, origin_y) of the root.
void draw_pointer(::Display* d, std::uint8_t* pixels, std::size_t stride, int origin_x, int origin_y,
                  int width, int height) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (cursor == nullptr) return;
  int left = cursor->x - cursor->xhot - origin_x;
  int top = cursor->y - cursor->yhot - origin_y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= width) continue;
      // XFixes gives premultiplied ARGB, one pixel per unsigned long.
      auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t src = (argb >> (8 * c)) & 0xff;
        px[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + px[c] * (255 - alpha) / 255));
      }
    }
  }
  XFree(cursor);
}

// The part of a monitor that lies on the root window, in root pixels.
struct Area {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

bool overlaps(const XRectangle& r, const Area& a) {
  return r.x < a.x + static_cast<int>(a.width) && a.x < r.x + r.width &&
         r.y < a.y + static_cast<int>(a.height) && a.y < r.y + r.height;
}

// Everything one capture thread uses: its own connection (Xlib connections are not shared
// between threads), the shared-memory image that the server writes each picture into, and
// what tells it that the area changed: the DAMAGE extension for what is drawn, XFixes for the
// pointer's shape and XInput 2's raw motion for its moves. Raw motion comes for every move of a
// device, the XTEST one that remote input drives among them, but not for a program that warps
// the pointer: the pointer is also looked at now and then (at every picture interval where
// there is no XInput 2).
class Grabber final : public ScreenGrabber {
 public:
  static Result<std::unique_ptr<Grabber>> open(const std::string& display_name, Area area, bool use_shm,
                                               bool show_pointer) {
    auto conn = open_connection(display_name);
    if (!conn) return std::move(conn).error();
    auto g = std::unique_ptr<Grabber>(new Grabber(std::move(*conn), area));
    ::Display* d = g->display();
    int error_base = 0;
    const bool fixes = XFixesQueryExtension(d, &g->fixes_event_, &error_base);
    g->pointer_ = show_pointer && fixes;
    if (use_shm && XShmQueryExtension(d)) g->attach_shm();
    if (g->image_ != nullptr && !is_bgrx(g->image_))
      return Error("the X screen's pixel format is not supported");
    if (fixes && XDamageQueryExtension(d, &g->damage_event_, &error_base)) {
      XErrorTrap trap;
      // Reports only that something was drawn, once, until the damage is taken: a busy screen
      // costs one event per picture, not one per drawing.
      Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
      XSync(d, False);
      if (!trap.failed()) {
        g->damage_ = damage;
        g->region_ = region;
      }
    }
    if (g->pointer_) {
      XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
      g->select_raw_motion();
    }
    return g;
  }

  ~Grabber() override {
    if (damage_ != None) XDamageDestroy(display(), damage_);
    if (region_ != None) XFixesDestroyRegion(display(), region_);
    if (image_ != nullptr) {
      XShmDetach(display(), &shm_);
      XDestroyImage(image_);
      shmdt(shm_.shmaddr);
    }
  }

  bool uses_shm() const override { return image_ != nullptr; }

  // Without DAMAGE every look counts as a change.
  bool watches_changes() const { return damage_ != None; }
  // How often the thread looks at the pointer without being told that it moved; none when
  // pictures do not show it.
  std::optional<std::chrono::milliseconds> pointer_look_interval(std::chrono::milliseconds interval) const {
    if (!pointer_) return std::nullopt;
    return xi_opcode_ < 0 ? interval : std::chrono::milliseconds(500);
  }
  int connection_fd() const { return ConnectionNumber(display()); }

  // Reads the events that have come in; true when they tell of a change: the pointer's shape, or
  // something drawn somewhere on the screen (damage_pending_ until it is taken).
  bool read_events() {
    ::Display* d = display();
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (damage_ != None && event.type == damage_event_ + XDamageNotify) damage_pending_ = true;
      if (event.type == fixes_event_ + XFixesCursorNotify) changed = changed || pointer_in_area();
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
          event.xcookie.evtype == XI_RawMotion)
        pointer_may_have_moved_ = true;
    }
    return changed;
  }

  bool damage_pending() const { return damage_pending_; }

  // Takes the damage drawn since the last time; true when any of it lies in the area.
  bool take_damage() {
    if (!damage_pending_) return false;
    damage_pending_ = false;
    ::Display* d = display();
    XDamageSubtract(d, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &count);
    bool in_area = false;
    for (int i = 0; i < count && !in_area; ++i) in_area = overlaps(rects[i], area_);
    if (rects != nullptr) XFree(rects);
    return in_area;
  }

  // True when the pointer, which pictures show, moved within or into or out of the area. It is
  // asked of the server when raw motion came in, or when `look` says so.
  bool pointer_moved(bool look) {
    if (!pointer_ || (!pointer_may_have_moved_ && !look)) return false;
    pointer_may_have_moved_ = false;
    ::Display* d = display();
    Window root_return = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask)) return false;
    const bool was_in = pointer_in_area();
    const bool moved = x != pointer_x_ || y != pointer_y_;
    pointer_x_ = x;
    pointer_y_ = y;
    return moved && (was_in || pointer_in_area());
  }

  // Takes one picture of the area.
  Result<Picture> grab() override {
    ::Display* d = display();
    Window root = DefaultRootWindow(d);
    XErrorTrap trap;
    XImage* image = image_;
    if (image != nullptr) {
      if (!XShmGetImage(d, root, image, area_.x, area_.y, AllPlanes) || trap.failed())
        return Error("XShmGetImage failed (X error " + std::to_string(trap.error_code()) + ")");
    } else {
      image = XGetImage(d, root, area_.x, area_.y, area_.width, area_.height, AllPlanes, ZPixmap);
      if (image == nullptr || trap.failed()) {
        if (image != nullptr) XDestroyImage(image);
        return Error("XGetImage failed (X error " + std::to_string(trap.error_code()) + ")");
      }
      if (!is_bgrx(image)) {
        XDestroyImage(image);
        return Error("the X screen's pixel format is not supported");
      }
    }
    auto* pixels = reinterpret_cast<std::uint8_t*>(image->data);
    auto stride = static_cast<std::size_t>(image->bytes_per_line);
    if (pointer_)
      draw_pointer(d, pixels, stride, area_.x, area_.y, static_cast<int>(area_.width),
                   static_cast<int>(area_.height));
    Picture p;
    p.width = area_.width;
    p.height = area_.height;
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    bgrx_to_rgba(pixels, stride, p.rgba.data(), static_cast<std::size_t>(p.width) * 4, p.width, p.height);
    if (image != image_) XDestroyImage(image);
    return p;
  }

 private:
  Grabber(Connection conn, Area area) : conn_(std::move(conn)), area_(area) {}
  ::Display* display() const { return conn_.get(); }

  // Sets up the shared-memory image; leaves image_ empty when the server cannot attach it, so
  // that grab() falls back to XGetImage.
  void attach_shm() {
    ::Display* d = display();
    int screen = DefaultScreen(d);
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                    &shm_, area_.width, area_.height);
    if (image == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return;
    }
    shm_.shmaddr = image->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    bool attached = false;
    {
      XErrorTrap trap;
      attached = XShmAttach(d, &shm_) && (XSync(d, False), !trap.failed());
    }
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      XDestroyImage(image);
      shmdt(addr);
      return;
    }
    image_ = image;
  }

  // Raw motion comes for every move of any pointer, also the XTEST one that remote input drives.
  void select_raw_motion() {
    ::Display* d = display();
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      xi_opcode_ = -1;
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XErrorTrap trap;
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    if (trap.failed()) xi_opcode_ = -1;
    // Where the pointer is now, so that the first move is told from staying put.
    (void)pointer_moved(true);
  }

  bool pointer_in_area() const {
    return pointer_x_ >= area_.x && pointer_x_ < area_.x + static_cast<int>(area_.width) &&
           pointer_y_ >= area_.y && pointer_y_ < area_.y + static_cast<int>(area_.height);
  }

  Connection conn_;
  Area area_;
  bool pointer_ = false;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  int fixes_event_ = 0;
  int damage_event_ = 0;
  Damage damage_ = None;
  XserverRegion region_ = None;
  bool damage_pending_ = false;
  int xi_opcode_ = -1;
  bool pointer_may_have_moved_ = false;
  int pointer_x_ = -1, pointer_y_ = -1;
};

class X11Recorder final : public DisplayRecorder {
 public:
  // `locate` gives the display's current area; asked at every start, since monitors can be
  // moved or resized while a capture is parked.
  X11Recorder(std::string display_name, std::function<Result<Area>()> locate, bool use_shm,
              RecorderOptions options, core::Sender<Picture> frames)
      : display_name_(std::move(display_name)),
        locate_(std::move(locate)),
        use_shm_(use_shm),
        options_(options),
        frames_(std::move(frames)) {}

  ~X11Recorder() override {
    (void)stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Status start() override {
    if (thread_.joinable()) return {};
    auto area = locate_();
    if (!area) return std::move(area).error();
    auto grabber = Grabber::open(display_name_, *area, use_shm_, options_.show_pointer);
    if (!grabber) return std::move(grabber).error();
    if (!(*grabber)->uses_shm() && use_shm_)
      core::logger("tovanel::capture")->debug("shared memory is not available; capturing with XGetImage");
    if (stop_fd_ < 0) stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return Error("could not make the capture thread's stop signal");
    std::uint64_t drained = 0;
    while (::read(stop_fd_, &drained, sizeof drained) > 0) {
    }
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::clamp(options_.frames_per_second, 1.0, 60.0)));
    std::shared_ptr<Grabber> g = std::move(*grabber);
    thread_ = core::start_named("tovanel-capture", [this, g, interval] { run(*g, interval); });
    return {};
  }

  Status stop() override {
    if (!thread_.joinable()) return {};
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A picture is taken when the area has changed (something drawn there, the pointer moved or
  // changed its shape) and a whole interval has passed since the last one, or at once when it
  // has; a still screen is not read at all. The first picture is taken at once.
  void run(Grabber& grabber, Clock::duration interval) {
    bool reported = false;
    bool changed = true;
    auto last = Clock::now() - interval;
    const auto look_every =
        grabber.pointer_look_interval(std::chrono::ceil<std::chrono::milliseconds>(interval));
    auto next_look = Clock::now();
    for (;;) {
      const bool events = grabber.read_events();
      const bool look = look_every && Clock::now() >= next_look;
      if (look) next_look = Clock::now() + *look_every;
      const bool moved = grabber.pointer_moved(look);
      if (events || moved || !grabber.watches_changes()) changed = true;
      auto now = Clock::now();
      const bool due = now - last >= interval;
      if (due && grabber.take_damage()) changed = true;
      if (due && changed) {
        changed = false;
        last = now;
        auto picture = grabber.grab();
        if (!picture) {
          if (!reported)
            core::logger("tovanel::capture")->warn("screen capture: {}", picture.error().to_string());
          reported = true;
        } else {
          reported = false;
          // A consumer that falls behind gets the newest pictures, never stale ones.
          if (!frames_.send_dropping_oldest(std::move(*picture))) return;
        }
        now = Clock::now();
      }
      // Events the grab's round trips took in are in Xlib's queue, where the wait below would
      // not see them.
      if (grabber.read_events()) changed = true;
      // A change that waits is taken at the end of the interval; otherwise the thread sleeps
      // until the next event, or until the pointer is to be looked at.
      const bool waiting = changed || grabber.damage_pending();
      std::optional<Clock::time_point> wake_at;
      if (waiting || !grabber.watches_changes()) wake_at = last + interval;
      if (look_every && (!wake_at || next_look < *wake_at)) wake_at = next_look;
      if (!wait_until(grabber, wake_at)) return;
    }
  }

  // Sleeps until `deadline` (when there is one), an X event or the stop signal; false on the
  // stop signal.
  bool wait_until(Grabber& grabber, std::optional<Clock::time_point> deadline) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {grabber.connection_fd(), POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      const int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (fds[0].revents != 0) return false;
      return true;
    }
  }

  std::string display_name_;
  std::function<Result<Area>()> locate_;
  bool use_shm_;
  RecorderOptions options_;
  core::Sender<Picture> frames_;
  int stop_fd_ = -1;  // written to stop the thread
  std::thread thread_;
};

class X11DisplaySystem final : public DisplaySystem, public std::enable_shared_from_this<X11DisplaySystem> {
 public:
  explicit X11DisplaySystem(X11DisplayOptions options) : options_(std::move(options)) {}

  Result<std::vector<DisplayDesc>> list() override {
    std::lock_guard lock(mutex_);
    auto conn = connection();
    if (!conn) return std::move(conn).error();
    return query_monitors(*conn);
  }

  Result<std::unique_ptr<DisplayRecorder>> create_recorder(std::uint32_t display_id,
                                                           const RecorderOptions& options,
                                                           core::Sender<Picture> frames) override {
    auto area = area_of(display_id);
    if (!area) return std::move(area).error();
    std::weak_ptr<X11DisplaySystem> weak = weak_from_this();
    auto locate = [weak, display_id]() -> Result<Area> {
      auto system = weak.lock();
      if (!system) return Error("the display system is gone");
      return system->area_of(display_id);
    };
    return std::unique_ptr<DisplayRecorder>(std::make_unique<X11Recorder>(
        options_.display_name, locate, options_.use_shm, options, std::move(frames)));
  }

  // The part of the display that lies on the root window: only that part can be read.
  Result<Area> area_of(std::uint32_t display_id) {
    std::lock_guard lock(mutex_);
    auto conn = connection();
    if (!conn) return std::move(conn).error();
    ::Display* d = *conn;
    auto displays = query_monitors(d);
    if (!displays) return std::move(displays).error();
    auto it = std::find_if(displays->begin(), displays->end(),
                           [&](const DisplayDesc& m) { return m.id == display_id; });
    if (it == displays->end()) return Error("the display is no longer connected");
    // Asked of the server: the connection's idea of the screen size is not updated by RandR.
    Window root_return;
    int gx = 0, gy = 0;
    unsigned root_w = 0, root_h = 0, border = 0, depth = 0;
    XGetGeometry(d, DefaultRootWindow(d), &root_return, &gx, &gy, &root_w, &root_h, &border, &depth);
    auto left = std::max(0.0, it->bounds.x), top = std::max(0.0, it->bounds.y);
    auto right = std::min(it->bounds.x + it->bounds.width, static_cast<double>(root_w));
    auto bottom = std::min(it->bounds.y + it->bounds.height, static_cast<double>(root_h));
    if (right <= left || bottom <= top) return Error("the display lies outside the X screen");
    return Area{static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left),
                static_cast<unsigned>(bottom - top)};
  }

 private:
  // The connection for queries, opened on first use. Mutex held.
  Result<::Display*> connection() {
    if (!conn_) {
      auto conn = open_connection(options_.display_name);
      if (!conn) return std::move(conn).error();
      conn_ = std::move(*conn);
    }
    return conn_.get();
  }

 private:
  X11DisplayOptions options_;
  std::mutex mutex_;  // guards the query connection
  Connection conn_;
};

}  // namespace

void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                  std::uint32_t width, std::uint32_t height) {
  // Per pixel as a little-endian word: swap the low and high colour bytes, set alpha.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* t = dst + y * dst_stride;
    std::uint32_t x = 0;
#ifdef __SSE2__
    // Four pixels at a time; the compiler does not vectorise the loop below at -O2.
    const __m128i green = _mm_set1_epi32(0x0000ff00);
    const __m128i low = _mm_set1_epi32(0x000000ff);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; x + 4 <= width; x += 4) {
      __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
      __m128i q = _mm_or_si128(
          _mm_or_si128(alpha, _mm_and_si128(p, green)),
          _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 16), low), _mm_slli_epi32(_mm_and_si128(p, low), 16)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x), q);
    }
#endif
    for (; x < width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, s + 4 * x, 4);
      std::uint32_t q = 0xff000000u | (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
      std::memcpy(t + 4 * x, &q, 4);
    }
  }
}

Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::open(const std::string& display_name, int x, int y,
                                                           unsigned width, unsigned height, bool use_shm,
                                                           bool show_pointer) {
  auto g = Grabber::open(display_name, Area{x, y, width, height}, use_shm, show_pointer);
  if (!g) return std::move(g).error();
  return std::unique_ptr<ScreenGrabber>(std::move(*g));
}

std::shared_ptr<DisplaySystem> make_x11_display_system(X11DisplayOptions options) {
  return std::make_shared<X11DisplaySystem>(std::move(options));
}

}  // namespace tovanel::platform::x11
