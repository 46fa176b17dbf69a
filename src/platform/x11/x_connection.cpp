#include "platform/x11/x_connection.hpp"

#include "platform/x11/x_error.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tovanel::platform::x11 {

namespace {

// Errors arrive on the thread that reads the server's replies, which is the only thread using
// that connection, so a trap that lasts as long as the thread is enough.
thread_local std::optional<XErrorTrap> thread_trap;
std::once_flag install_once;

void mark_lost(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
}

// Xlib's own I/O error handler ends the process. Ours returns, so that the exit handler of the
// connection decides: ours marks the connection lost, the default one still ends the process
// for connections that did not set one.
int ignore_io_error(Display*) {
  return 0;
}

}  // namespace

core::Result<std::unique_ptr<XConnection>> XConnection::open() {
  catch_errors_here();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return core::Error("no X display is set (DISPLAY is empty)");
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return core::Error(std::string("cannot open the X display ") + name);
  std::unique_ptr<XConnection> c(new XConnection());
  c->dpy_ = dpy;
  XSetIOErrorExitHandler(dpy, mark_lost, &c->lost_);
  return c;
}

XConnection::~XConnection() {
  if (dpy_ == nullptr) return;
  // Xlib cannot close a connection that broke (XCloseDisplay waits on a lock the I/O error left
  // taken): give back its socket and leave the rest.
  if (lost_.load())
    close(ConnectionNumber(dpy_));
  else
    XCloseDisplay(dpy_);
}

int XConnection::sync() {
  XSync(dpy_, False);
  return take_error();
}

void XConnection::catch_errors_here() {
  std::call_once(install_once, [] { XSetIOErrorHandler(ignore_io_error); });
  if (!thread_trap) thread_trap.emplace();
}

int XConnection::take_error() {
  return thread_trap ? thread_trap->take_error() : 0;
}

}  // namespace tovanel::platform::x11
