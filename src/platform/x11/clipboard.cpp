/*
 * Serves, reads and counts changes of the X11 CLIPBOARD selection from one owner thread, and hands
 * callers a blocking interface to it. `get_text` and `set_text` post a command to that thread and
 * wait on a future. The thread runs one command at a time, turns X events into the steps of the
 * pending set or get, and serves other clients' requests in between. The X state in `Owner` is
 * used without a lock once the thread runs, because the thread alone works on it; the mutex covers
 * the command queue and the stop flag. `open_pasteboard` gives out handles that share one such
 * owner.
 */
#include "platform/x11/clipboard.hpp"

#include "core/thread.hpp"
#include "platform/x11/x_connection.hpp"
#include "platform/x11/xlib.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace tovanel::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long another owner may take to answer (and between two INCR chunks).
constexpr auto answer_time = 2s;
// How long a requestor may take between two INCR chunks of ours before we give up on it.
constexpr auto requestor_time = 10s;
// How long a caller waits for the owner thread at most.
constexpr auto caller_time = 5s;

// Every Latin-1 byte is the code point of the same number, so bytes from 0x80 up become two UTF-8
// bytes: 0xE9 gives 0xC3 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?', as STRING cannot carry them.
std::string utf8_to_latin1(const std::string& in) {
  // Two-byte sequences are decoded and kept up to U+00FF: 0xC3 0xA9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length comes from the lead byte, so a three-byte character such as 0xE2 0x82 0xAC yields
    // one '?' and not three. A stray continuation byte counts as length 1, and a sequence cut off
    // at the end steps `i` past the size, which ends the loop.
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 2 && i + 1 < in.size()) {
      unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

}  // namespace

// The thread's state together with its event loop. Other threads may use `post`, `wake` and, under
// `mutex`, `stop`; everything that touches a pending operation or the selection belongs on the
// owner's thread.
struct X11Clipboard::Owner {
  std::unique_ptr<XConnection> conn;
  Display* dpy = nullptr;
  Window window = None;
  int xfixes_event_base = 0;
  // Largest number of bytes written to a property in one request; longer texts go out through
  // INCR.
  std::size_t chunk = 0;
  // Points into the `X11Clipboard` that holds this owner, so the thread must have ended before
  // that object goes.
  std::atomic<std::int64_t>* change_count = nullptr;

  Atom clipboard, targets, timestamp, utf8_string, text_plain_utf8, text_atom, incr, receive_property,
      time_property;

  // Commands from callers, run in order; the next starts when the current one has answered.
  std::mutex mutex;
  std::deque<std::function<void(Owner&)>> commands;
  bool stop = false;
  int wake_fd = -1;
  // True from the start of a command until `answered`, which may come many events later. Only the
  // owner's thread reads or writes it. A command that never reached `answered` would block all
  // those queued behind it.
  bool busy = false;

  // What we serve while we own the selection.
  bool owning = false;
  std::string owned_text;
  // Server time of our ownership: the answer to TIMESTAMP, and the limit below which a dated
  // request is refused.
  Time owned_since = CurrentTime;

  // A set waiting for a server time, then for XFIXES to report our ownership.
  struct PendingSet {
    std::string text;
    std::function<void(core::Status)> done;
    bool have_time = false;
    Time time = CurrentTime;
    // Covers two waits in turn: first for the server time, then, renewed by `take_ownership`, for
    // the XFIXES report.
    Clock::time_point deadline;
  };
  std::optional<PendingSet> pending_set;

  // A read of another owner's text.
  struct PendingGet {
    // UTF8_STRING at first, STRING after a refusal. It also decides in `complete_get` whether the
    // bytes need converting from Latin-1.
    Atom target;
    bool incr = false;
    std::string data;
    std::function<void(core::Result<std::string>)> done;
    Clock::time_point deadline;
  };
  std::optional<PendingGet> pending_get;

  // Large texts we are sending chunk by chunk.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    // A copy of its own, so a transfer under way goes on unchanged when a new text is set or the
    // selection is lost.
    std::string data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  std::vector<Outgoing> outgoing;

  ~Owner() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // The command is queued before the wake, so the thread finds it when it comes out of `poll`. The
  // lock is released first so that the woken thread need not wait for it.
  void post(std::function<void(Owner&)> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    wake();
  }
  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  // Each turn starts at most one command, handles the X events, expires what is overdue and then
  // sleeps in `poll`. A command either answers at once, which clears `busy`, or leaves a pending
  // operation for later events or `expire` to finish.
  void run() {
    XConnection::catch_errors_here();
    for (;;) {
      std::function<void(Owner&)> command;
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        if (!busy && !commands.empty()) {
          command = std::move(commands.front());
          commands.pop_front();
        }
      }
      // The command runs outside the lock, so callers can go on posting meanwhile.
      if (command) {
        busy = true;
        command(*this);
        continue;
      }
      // Calls that wait for a server reply can leave events in Xlib's own queue, where `poll` on
      // the socket cannot see them. The queue is therefore emptied before sleeping.
      while (!conn->lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      XConnection::take_error();  // errors about vanished requestors are not ours to report
      expire();
      if (conn->lost()) fail_pending("the connection to the X display is lost");
      // Once the connection is lost, only the wake descriptor is watched: a closed socket stays
      // ready and would make `poll` return at once on every turn.
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int nfds = conn->lost() ? 1 : 2;
      pollfd* watch = conn->lost() ? &fds[1] : fds;
      if (poll(watch, nfds, static_cast<int>(poll_timeout().count())) > 0 && (fds[1].revents & POLLIN)) {
        // One read resets the eventfd counter, however many wakes were added to it. Left unread,
        // it would keep `poll` from sleeping.
        std::uint64_t v;
        [[maybe_unused]] auto n = read(wake_fd, &v, sizeof v);
      }
    }
  }

  // Time until the nearest deadline, and about a second when none is nearer. The cast rounds down,
  // so 1 ms is added: with 0.4 ms left the result is 1 and not 0, which would spin until the
  // deadline. A negative result is raised to 0 because `poll` takes a negative timeout as waiting
  // without end.
  std::chrono::milliseconds poll_timeout() const {
    auto until = Clock::now() + 1s;
    if (pending_set) until = std::min(until, pending_set->deadline);
    if (pending_get) until = std::min(until, pending_get->deadline);
    for (const auto& o : outgoing) until = std::min(until, o.deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms;
    return std::max(left, 0ms);
  }

  void answered() { busy = false; }

  void fail_pending(const std::string& why) {
    if (pending_set) finish_set(core::Error(why));
    if (pending_get) finish_get(core::Error(why));
  }

  void expire() {
    auto now = Clock::now();
    if (pending_set && now >= pending_set->deadline) {
      // XFIXES has not reported our ownership yet; the text is ours all the same.
      if (pending_set->have_time)
        finish_set({});
      else
        finish_set(core::Error("the X server gave no time stamp"));
    }
    if (pending_get && now >= pending_get->deadline)
      finish_get(core::Error("the clipboard's owner did not answer in time"));
    // Each transfer holds a copy of its text, which a requestor that stopped reading would
    // otherwise keep in memory.
    std::erase_if(outgoing, [&](const Outgoing& o) { return now >= o.deadline; });
  }

  // --- setting -------------------------------------------------------------------------------

  void start_set(std::string new_text, std::function<void(core::Status)> done) {
    if (conn->lost()) {
      done(core::Error("the connection to the X display is lost"));
      answered();
      return;
    }
    // The operation is recorded before the property is touched, since the PropertyNotify handler
    // calls `take_ownership` only when it finds a pending set without a time.
    pending_set =
        PendingSet{std::move(new_text), std::move(done), false, CurrentTime, Clock::now() + answer_time};
    // Selection ownership wants a real server time: an empty append to our own window's
    // property makes the server send one in the PropertyNotify.
    XChangeProperty(dpy, window, time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
  }

  // Second step of a set, run when the server time `t` has arrived; `pending_set` must be present.
  // The set remains pending afterwards until XFIXES reports the change or the deadline passes.
  void take_ownership(Time t) {
    pending_set->have_time = true;
    pending_set->time = t;
    XSetSelectionOwner(dpy, clipboard, window, t);
    // XSetSelectionOwner reports no failure when the server ignores it, for instance because `t`
    // is older than the last change of owner, so the owner is asked for again.
    if (XGetSelectionOwner(dpy, clipboard) != window) {
      finish_set(core::Error("the X server did not give us the clipboard"));
      return;
    }
    owning = true;
    // Stored before control returns to the event loop, so the first request for the new text
    // already finds it.
    owned_text = pending_set->text;
    owned_since = t;
    pending_set->deadline = Clock::now() + answer_time;
  }

  // Ends the pending set, which must exist. The callback is moved out first because `reset`
  // destroys it together with the operation.
  void finish_set(core::Status status) {
    auto done = std::move(pending_set->done);
    pending_set.reset();
    done(std::move(status));
    answered();
  }

  // --- getting -------------------------------------------------------------------------------

  void start_get(std::function<void(core::Result<std::string>)> done) {
    if (conn->lost()) {
      done(core::Error("the connection to the X display is lost"));
      answered();
      return;
    }
    // Our own text is answered from memory. Asking the server would send the request back to this
    // same thread.
    if (owning) {
      done(owned_text);
      answered();
      return;
    }
    if (XGetSelectionOwner(dpy, clipboard) == None) {
      done(core::Error("the clipboard is empty"));
      answered();
      return;
    }
    // This one deadline covers both the UTF-8 attempt and the Latin-1 attempt that may follow;
    // only the chunks of an INCR transfer renew it.
    pending_get = PendingGet{utf8_string, false, {}, std::move(done), Clock::now() + answer_time};
    request(utf8_string);
  }

  void request(Atom target) {
    // Removes what an earlier conversion may have left, so that it is not taken for the new
    // answer.
    XDeleteProperty(dpy, window, receive_property);
    XConvertSelection(dpy, clipboard, target, receive_property, window, CurrentTime);
    XFlush(dpy);
  }

  void finish_get(core::Result<std::string> result) {
    auto done = std::move(pending_get->done);
    pending_get.reset();
    done(std::move(result));
    answered();
  }

  // Reads and deletes our receiving property; deleting it asks an INCR sender for more.
  std::optional<std::pair<Atom, std::string>> read_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // AnyPropertyType lets the caller see an INCR announcement by its type. The length counts
    // 32-bit units, and LONG_MAX / 4 is large enough to fetch the whole value in one call, which
    // is also the condition for the server to delete it. A property that does not exist reads as
    // type None with no bytes, not as a failure.
    if (XGetWindowProperty(dpy, window, receive_property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data != nullptr) {
      // Xlib hands 32-bit items back as longs.
      std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      if (format == 8)
        bytes.assign(reinterpret_cast<const char*>(data), count);
      else
        bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return std::make_pair(type, std::move(bytes));
  }

  // Handles the owner's reply to `request`: a refusal, a whole text, or the announcement of an
  // INCR transfer. A reply that comes when no get is pending is ignored.
  void on_selection_notify(const XSelectionEvent& ev) {
    if (!pending_get || ev.requestor != window || ev.selection != clipboard) return;
    if (ev.property == None) {
      // No UTF-8 text on offer: ask for Latin-1 before giving up.
      if (pending_get->target == utf8_string) {
        pending_get->target = XA_STRING;
        request(XA_STRING);
      } else {
        finish_get(core::Error("the clipboard holds no text"));
      }
      return;
    }
    auto prop = read_property();
    if (!prop) {
      finish_get(core::Error("could not read the clipboard's text"));
      return;
    }
    // Reading has already deleted the announcement, so the owner can begin. The chunks then arrive
    // as new values of the property and go to `on_incr_chunk`.
    if (prop->first == incr) {
      pending_get->incr = true;
      pending_get->deadline = Clock::now() + answer_time;
      XFlush(dpy);
      return;
    }
    pending_get->data = std::move(prop->second);
    complete_get();
  }

  void complete_get() {
    std::string data = std::move(pending_get->data);
    if (pending_get->target == XA_STRING) data = latin1_to_utf8(data);
    finish_get(std::move(data));
  }

  void on_incr_chunk() {
    auto prop = read_property();
    XFlush(dpy);
    if (!prop) {
      finish_get(core::Error("could not read the clipboard's text"));
      return;
    }
    // A chunk of length zero is the sender's end mark.
    if (prop->second.empty()) {
      complete_get();
      return;
    }
    // Each chunk renews the deadline, so a long transfer may take more than `answer_time` in total
    // as long as no single gap does.
    pending_get->data += prop->second;
    pending_get->deadline = Clock::now() + answer_time;
  }

  // --- serving -------------------------------------------------------------------------------

  void on_selection_request(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Old clients name no property: the target then serves as one.
    Atom property = req.property != None ? req.property : req.target;
    bool in_time = req.time == CurrentTime || req.time >= owned_since;
    if (req.selection == clipboard && owning && in_time) {
      if (req.target == targets) {
        Atom list[] = {targets, timestamp, utf8_string, text_plain_utf8, text_atom, XA_STRING};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), std::size(list));
        reply.property = property;
      } else if (req.target == timestamp) {
        // Format 32 data is passed to Xlib as an array of long, even where long has 64 bits.
        long t = static_cast<long>(owned_since);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = property;
      } else if (req.target == utf8_string || req.target == text_atom) {
        // TEXT leaves the encoding to the owner, so the property's type names the one chosen,
        // UTF8_STRING.
        send_data(req.requestor, property, utf8_string, owned_text);
        reply.property = property;
      } else if (req.target == text_plain_utf8) {
        send_data(req.requestor, property, text_plain_utf8, owned_text);
        reply.property = property;
      } else if (req.target == XA_STRING) {
        send_data(req.requestor, property, XA_STRING, utf8_to_latin1(owned_text));
        reply.property = property;
      }
    }
    // Sent after the property is written, as the requestor reads it on receiving this event.
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void send_data(Window requestor, Atom property, Atom type, std::string data) {
    if (data.size() <= chunk) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // Too large for one request: announce INCR with the size, then send a chunk each time the
    // requestor deletes the property.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    // Transfers are looked up by requestor and property, so a new one replaces an unfinished one
    // on the same pair.
    std::erase_if(outgoing,
                  [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    outgoing.push_back(
        Outgoing{requestor, property, type, std::move(data), 0, Clock::now() + requestor_time});
  }

  // Writes the next chunk of the transfer this deletion belongs to. With a chunk of 131072 and
  // 300000 bytes, four deletions bring 131072, 131072, 37856 and 0 bytes; the first of them is the
  // deletion of the INCR announcement.
  void on_property_deleted(Window w, Atom property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(),
                           [&](const Outgoing& o) { return o.requestor == w && o.property == property; });
    if (it == outgoing.end()) return;
    std::size_t n = std::min(chunk, it->data.size() - it->offset);
    XChangeProperty(dpy, w, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + requestor_time;
    // The empty chunk that ends the transfer has now been written.
    if (n == 0) {
      Window requestor = it->requestor;
      outgoing.erase(it);
      // The event mask holds for the whole window, so it is cleared only when no other transfer to
      // that window still needs the deletions.
      if (std::none_of(outgoing.begin(), outgoing.end(),
                       [&](const Outgoing& o) { return o.requestor == requestor; }))
        XSelectInput(dpy, requestor, NoEventMask);
    }
    XFlush(dpy);
  }

  // --- events --------------------------------------------------------------------------------

  void handle(XEvent& ev) {
    // The server assigns the extension's event numbers at run time, so this cannot be a case label
    // below.
    if (ev.type == xfixes_event_base + XFixesSelectionNotify) {
      const auto& fx = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (fx.selection != clipboard) return;
      // Counted before the set is finished, so a caller whose `set_text` is completed by this
      // event already sees the new count. Our own sets count as changes too.
      change_count->fetch_add(1);
      // The time stamp ties the report to this very set; a late report of an earlier ownership of
      // ours does not complete it.
      if (pending_set && pending_set->have_time && fx.owner == window &&
          fx.selection_timestamp == pending_set->time)
        finish_set({});
      return;
    }
    switch (ev.type) {
      case PropertyNotify: {
        const auto& p = ev.xproperty;
        if (p.window == window) {
          // An ordinary answer, and the INCR announcement itself, also raise a new value on the
          // receiving property, but `incr` is still false then and `on_selection_notify` reads
          // them. Our own deletions arrive here as PropertyDelete and are passed over.
          if (p.atom == time_property && pending_set && !pending_set->have_time)
            take_ownership(p.time);
          else if (p.atom == receive_property && p.state == PropertyNewValue && pending_get &&
                   pending_get->incr)
            on_incr_chunk();
        } else if (p.state == PropertyDelete) {
          on_property_deleted(p.window, p.atom);
        }
        break;
      }
      case SelectionNotify:
        on_selection_notify(ev.xselection);
        break;
      case SelectionRequest:
        on_selection_request(ev.xselectionrequest);
        break;
      case SelectionClear:
        // A clear that belongs to an earlier ownership can be handled after we have taken the
        // selection again, so the current owner decides whether the text is dropped.
        if (ev.xselectionclear.selection == clipboard && XGetSelectionOwner(dpy, clipboard) != window) {
          owning = false;
          owned_text.clear();
        }
        break;
      default:
        break;
    }
  }
};

// Sets up the connection, atoms and window on the calling thread and starts the owner's thread
// last, so the thread finds everything in place. An early return frees what was made so far
// through the `Owner`.
core::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open() {
  auto conn = XConnection::open();
  if (!conn) return std::move(conn).error();
  auto owner = std::make_unique<Owner>();
  owner->conn = std::move(*conn);
  Display* dpy = owner->conn->get();
  owner->dpy = dpy;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &owner->xfixes_event_base, &error_base))
    return core::Error("the X server does not offer the XFIXES extension");
  owner->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (owner->wake_fd < 0) return core::Error("could not create an event descriptor");

  owner->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  owner->targets = XInternAtom(dpy, "TARGETS", False);
  owner->timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  owner->utf8_string = XInternAtom(dpy, "UTF8_STRING", False);
  owner->text_plain_utf8 = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  owner->text_atom = XInternAtom(dpy, "TEXT", False);
  owner->incr = XInternAtom(dpy, "INCR", False);
  owner->receive_property = XInternAtom(dpy, "TOVANEL_CLIPBOARD", False);
  owner->time_property = XInternAtom(dpy, "TOVANEL_TIME", False);

  long max_request = XExtendedMaxRequestSize(dpy);
  if (max_request == 0) max_request = XMaxRequestSize(dpy);
  // The server states its limit in units of 4 bytes, and 1024 bytes are left for the request
  // itself. A limit of 16384 units gives 65536 - 1024 = 64512 bytes; 65535 units would give
  // 261116, so the cap of 131072 applies.
  owner->chunk = std::min<std::size_t>(128 * 1024, static_cast<std::size_t>(max_request) * 4 - 1024);

  XSetWindowAttributes attrs{};
  // Both the server time for a set and the INCR chunks for a get arrive as PropertyNotify on this
  // window.
  attrs.event_mask = PropertyChangeMask;
  owner->window = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attrs);
  XFixesSelectSelectionInput(dpy, owner->window, owner->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Requests are only buffered until now; the round trip brings out any error they caused before
  // the thread relies on the window.
  if (int e = owner->conn->sync(); e != 0)
    return core::Error("the X server refused the clipboard window (X error " + std::to_string(e) + ")");

  std::unique_ptr<X11Clipboard> clip(new X11Clipboard());
  owner->change_count = &clip->change_count_;
  clip->owner_ = std::move(owner);
  clip->thread_ = core::start_named("tovanel-x11-clipboard", [o = clip->owner_.get()] { o->run(); });
  return clip;
}

// The thread uses `owner_` and `change_count_`, so it is stopped and joined before either member
// is destroyed. The wake spares the wait for `poll` to time out.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(owner_->mutex);
    owner_->stop = true;
  }
  owner_->wake();
  thread_.join();
}

bool X11Clipboard::connected() const {
  return !owner_->conn->lost();
}

core::Result<std::string> X11Clipboard::get_text() {
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also outlives a caller that gives up: the command is not cancelled, and its late result still
  // has a place to go.
  auto promise = std::make_shared<std::promise<core::Result<std::string>>>();
  auto future = promise->get_future();
  owner_->post([promise](Owner& o) {
    o.start_get([promise](core::Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(caller_time) != std::future_status::ready)
    return core::Error("the clipboard did not answer in time");
  return future.get();
}

core::Status X11Clipboard::set_text(std::string_view text) {
  auto promise = std::make_shared<std::promise<core::Status>>();
  auto future = promise->get_future();
  // The text is copied, since the caller's view may be gone by the time the thread runs the
  // command.
  owner_->post([promise, t = std::string(text)](Owner& o) mutable {
    o.start_set(std::move(t), [promise](core::Status s) { promise->set_value(std::move(s)); });
  });
  if (future.wait_for(caller_time) != std::future_status::ready)
    return core::Error("the clipboard did not answer in time");
  return future.get();
}

}  // namespace tovanel::platform::x11

namespace tovanel::platform {

namespace {

// A handle on the process's one clipboard owner.
class SharedX11Pasteboard final : public Pasteboard {
 public:
  explicit SharedX11Pasteboard(std::shared_ptr<x11::X11Clipboard> clip) : clip_(std::move(clip)) {}
  core::Result<std::string> get_text() override { return clip_->get_text(); }
  core::Status set_text(std::string_view text) override { return clip_->set_text(text); }
  std::int64_t change_count() override { return clip_->change_count(); }
  bool connected() const override { return clip_->connected(); }

 private:
  std::shared_ptr<x11::X11Clipboard> clip_;
};

}  // namespace

// On X11 the text lives in its owner: were each handle an owner of its own, a text written by
// a session's clipboard thread would vanish when the session ends. So every handle shares one
// owner that lives as long as the process (or until its connection breaks).
core::Result<std::unique_ptr<Pasteboard>> open_pasteboard() {
  static std::mutex mutex;
  static std::shared_ptr<x11::X11Clipboard> owner;
  std::lock_guard lock(mutex);
  // A broken owner is replaced for new handles only. Those given out earlier keep the old one
  // alive and go on reporting errors, and the new owner's change count starts again from zero.
  if (!owner || !owner->connected()) {
    auto clip = x11::X11Clipboard::open();
    if (!clip) return std::move(clip).error().context("cannot reach the X11 clipboard");
    owner = std::move(*clip);
  }
  return std::unique_ptr<Pasteboard>(std::make_unique<SharedX11Pasteboard>(owner));
}

}  // namespace tovanel::platform
