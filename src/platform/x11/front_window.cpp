// On X11 through the window manager's own conventions (EWMH): a manager that is running names
// itself in _NET_SUPPORTING_WM_CHECK, lists what it takes in _NET_SUPPORTED and the windows it
// manages in _NET_CLIENT_LIST; each window names its process in _NET_WM_PID; and the request is
// a _NET_ACTIVE_WINDOW message to the root window.

#include "platform/front_window.hpp"

#include "platform/x11/x_connection.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tovanel::platform {

namespace {

// The 32-bit items of `property` on `window` when it has the type `type`; empty otherwise.
std::vector<unsigned long> property_items(Display* dpy, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(dpy, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      actual == type && format == 32 && data != nullptr) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// The window manager's check window, when one is running: it names itself in the same property.
bool manager_running(Display* dpy, Window root) {
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  const auto named = property_items(dpy, root, check, XA_WINDOW);
  if (named.empty()) return false;
  const auto itself = property_items(dpy, static_cast<Window>(named.front()), check, XA_WINDOW);
  return !itself.empty() && itself.front() == named.front();
}

}  // namespace

core::Status bring_to_front(long pid) {
  auto connection = x11::XConnection::open();
  if (!connection) return std::move(connection).error();
  Display* dpy = (*connection)->get();
  const Window root = DefaultRootWindow(dpy);
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);

  // A manager that left its properties behind when it ended does not answer; one that does not
  // list the request ignores it.
  const auto supported = property_items(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM);
  if (!manager_running(dpy, root) || std::find(supported.begin(), supported.end(), active) == supported.end())
    return core::Error("no window manager on this display brings windows to the front on request");

  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window found = None;
  for (const unsigned long window :
       property_items(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
    const auto owner = property_items(dpy, static_cast<Window>(window), pid_atom, XA_CARDINAL);
    if (!owner.empty() && static_cast<long>(owner.front()) == pid) {
      found = static_cast<Window>(window);
      break;
    }
  }
  if (found == None) return core::Error("process " + std::to_string(pid) + " has no window on this display");
  // A listed window that went while it was read raised an error of its own, not the request's.
  (void)(*connection)->sync();

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = found;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  // Source 2: on the person's own request, as from a task bar, which managers do not hold back as
  // they may a program that pushes itself forward.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  if (const int error = (*connection)->sync(); error != 0)
    return core::Error("the X server refused the request (error " + std::to_string(error) + ")");
  return {};
}

}  // namespace tovanel::platform
