/*
 * Opens a PulseAudio connection and turns the library's callback-driven calls into blocking ones.
 * The pattern is the same throughout: with the main-loop lock held, a thread issues a request and
 * sleeps, the loop thread runs the callback, and the callback signals the loop so the sleeper
 * checks again. Opening uses it for the context's state, and the default-sink lookup uses it for
 * two queries in a row.
 */
#include "platform/pulse/connection.hpp"

#include <pulse/error.h>
#include <pulse/proplist.h>

namespace tovanel::platform::pulse {

namespace {

void signal_loop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

core::Result<std::unique_ptr<Connection>> Connection::open(const std::string& client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return core::Error("could not create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(c->loop_, "tovanel-pulse");
  if (pa_threaded_mainloop_start(c->loop_) < 0)
    return core::Error("could not start the PulseAudio main loop");

  // Declared after `c`, so a failed return unlocks before the destructor stops the loop.
  LoopLock lock(c->loop_);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovanel Remote Desktop");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tovanel");
  c->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str(), props);
  pa_proplist_free(props);
  if (!c->context_) return core::Error("could not create a PulseAudio context");
  pa_context_set_state_callback(c->context_, signal_loop, c->loop_);
  // Never start a sound server of our own: the desktop's server is the one that plays.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return core::Error(c->last_error()).context("could not connect to the PulseAudio server");
  for (;;) {
    pa_context_state_t state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state))
      return core::Error(c->last_error()).context("could not connect to the PulseAudio server");
    // Releases the lock while asleep, which lets the loop thread advance the connection. A wake-up
    // proves nothing by itself, so the state is read again each time round.
    pa_threaded_mainloop_wait(c->loop_);
  }
  pa_context_set_state_callback(c->context_, nullptr, nullptr);
  return c;
}

Connection::~Connection() {
  if (context_) {
    // The lock covers only the context. It must be free before the loop is stopped, because
    // stopping joins the loop thread, which may need the lock to finish. For the same reason a
    // connection must not be destroyed from one of its own callbacks.
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string Connection::last_error() const {
  return pa_strerror(pa_context_errno(context_));
}

void Connection::wait(pa_operation* op) const {
  // Null means the request could not be issued. The caller is not told, so it must judge by what
  // its callback stored.
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

core::Result<SinkInfo> default_sink(const Connection& c) {
  struct Query {
    pa_threaded_mainloop* loop = nullptr;
    std::string default_name;
    bool found = false;
    SinkInfo info;
  } q;
  // The callbacks capture nothing and reach the stack-held `q` through their pointer argument; it
  // outlives them because each wait lasts until its operation has ended.
  q.loop = c.loop();
  LoopLock lock(c.loop());
  // The server information carries only the sink's name, so a second query is needed for its
  // index, format and monitor source.
  c.wait(pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* q = static_cast<Query*>(p);
        if (i && i->default_sink_name) q->default_name = i->default_sink_name;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q));
  if (q.default_name.empty()) return core::Error("no output device");
  c.wait(pa_context_get_sink_info_by_name(
      c.context(), q.default_name.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        auto* q = static_cast<Query*>(p);
        // Called once for the sink and again with nonzero `eol` to end the list. The strings are
        // copied because they belong to the library and last only for the callback.
        if (eol == 0 && i) {
          q->found = true;
          q->info.name = i->name;
          if (i->monitor_source_name) q->info.monitor_source = i->monitor_source_name;
          q->info.index = i->index;
          q->info.format = i->sample_spec;
        }
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q));
  if (!q.found) return core::Error("no output device");
  return q.info;
}

}  // namespace tovanel::platform::pulse
