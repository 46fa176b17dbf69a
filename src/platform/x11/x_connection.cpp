#include "platform/x11/x_connection.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace tovanel::platform::x11 {

namespace {

// Errors arrive on the thread that reads the server's replies, which is the only thread using
// that connection, so a per-thread record is enough.
thread_local bool catching = false;
thread_local int first_error = 0;
XErrorHandler previous_handler = nullptr;
std::once_flag install_once;

int record_error(Display* dpy, XErrorEvent* event) {
  if (catching) {
    if (first_error == 0) first_error = event->error_code;
    return 0;
  }
  // Other threads' X code keeps the handler it had before.
  return previous_handler != nullptr ? previous_handler(dpy, event) : 0;
}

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
  std::call_once(install_once, [] {
    previous_handler = XSetErrorHandler(record_error);
    XSetIOErrorHandler(ignore_io_error);
  });
  catching = true;
}

int XConnection::take_error() {
  int e = first_error;
  first_error = 0;
  return e;
}

}  // namespace tovanel::platform::x11
