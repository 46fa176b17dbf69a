/*
 * Maps a window over the whole screen, takes the keyboard focus and turns the X events that arrive
 * into XInput records. After construction a thread of its own drains the connection and appends to
 * a list guarded by a mutex; callers get copies of that list and poll it until a condition holds.
 * The destructor wakes the thread through an eventfd and joins it before the connection is closed.
 */
#include "x_receiver.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace tovanel::testsupport {

namespace {

// Keysyms 0x20 to 0xFF equal their Latin-1 code, and those of the form 0x01000000 plus a code
// point carry Unicode: 0x10020AC gives U+20AC. Others, such as Shift, give 0, which typed() leaves
// out.
char32_t char_of(KeySym sym) {
  if (sym == XK_Return) return U'\n';
  if (sym == XK_Tab) return U'\t';
  if (sym >= 0x20 && sym <= 0xFF) return static_cast<char32_t>(sym);
  if ((sym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00FFFFFF);
  return 0;
}

}  // namespace

XReceiver::XReceiver(const char* display) : display_(display != nullptr ? display : "") {
  dpy_ = XOpenDisplay(display);
  if (dpy_ == nullptr) throw std::runtime_error("receiver: cannot open the display");
  Screen* screen = DefaultScreenOfDisplay(dpy_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask;
  window_ =
      XCreateWindow(dpy_, RootWindowOfScreen(screen), 0, 0, WidthOfScreen(screen), HeightOfScreen(screen), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy_, window_);
  XEvent ev;
  // StructureNotifyMask brings the MapNotify awaited here. Focusing a window that is not yet
  // viewable is a BadMatch error, which by default ends the process.
  do XNextEvent(dpy_, &ev);
  while (ev.type != MapNotify);
  // No window manager: take the focus ourselves.
  XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
  // Look one key up now: Xlib loads its keyboard map (and asks to hear of changes to it) on
  // the first lookup, as any client that has handled a key has done.
  XKeyEvent probe{};
  probe.type = KeyPress;
  probe.display = dpy_;
  probe.keycode = XKeysymToKeycode(dpy_, XK_a);
  char buf[8];
  KeySym sym;
  XLookupString(&probe, buf, sizeof buf, &sym, nullptr);
  // Waits until the server has handled the focus request, so input sent after construction reaches
  // this window.
  XSync(dpy_, False);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: from here on the thread alone uses dpy_ until the destructor has joined it.
  thread_ = std::thread([this] { run(); });
}

XReceiver::~XReceiver() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(stop_fd_);
  XCloseDisplay(dpy_);
}

void XReceiver::run() {
  for (;;) {
    // Xlib may already have read events into its own queue, where poll() on the socket does not
    // see them, so the queue is emptied before sleeping.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      XInput in{XInput::motion};
      switch (ev.type) {
        case MappingNotify:
          // Like any client: look keys up in the new mapping from now on.
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        case MotionNotify:
          in = {XInput::motion, ev.xmotion.x_root, ev.xmotion.y_root};
          in.state = ev.xmotion.state;
          break;
        case ButtonPress:
        case ButtonRelease:
          in = {ev.type == ButtonPress ? XInput::button_press : XInput::button_release, ev.xbutton.x_root,
                ev.xbutton.y_root, ev.xbutton.button};
          in.state = ev.xbutton.state;
          break;
        case KeyPress:
        case KeyRelease: {
          char buf[16];
          KeySym sym = NoSymbol;
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          in = {ev.type == KeyPress ? XInput::key_press : XInput::key_release, ev.xkey.x_root,
                ev.xkey.y_root};
          in.sym = sym;
          // Only presses carry a character, so a key pressed and released counts once.
          in.ch = ev.type == KeyPress ? char_of(sym) : 0;
          in.state = ev.xkey.state;
          break;
        }
        default:
          continue;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(in);
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents & POLLIN) return;
  }
}

std::vector<XInput> XReceiver::wait_for(const std::function<bool(const std::vector<XInput>&)>& done,
                                        std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition runs on a copy with the mutex released, so it may call typed() or events(),
    // which lock it themselves. On a timeout the events so far are returned, and the caller has to
    // check them.
    auto seen = events();
    if (done(seen) || std::chrono::steady_clock::now() >= until) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<XInput> XReceiver::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void XReceiver::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::u32string XReceiver::typed() {
  std::u32string s;
  for (const auto& e : events())
    if (e.kind == XInput::key_press && e.ch != 0) s += e.ch;
  return s;
}

void XReceiver::query_pointer(int& x, int& y, unsigned& mask) {
  // A connection of its own, so the receiving thread keeps its connection to itself.
  Display* d = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
  Window root, child;
  int wx, wy;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
}

}  // namespace tovanel::testsupport
