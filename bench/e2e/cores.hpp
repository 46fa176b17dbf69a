#pragma once
// `--cores N`: the host's side (X server, sound server, the serving process, the drawing thread)
// and the viewer's side (this process) each on N cores of their own, as on two small machines.
// Affinity is inherited by threads and children, so the viewer's side is set on this process
// at the start, and the host's side on the calling thread while it starts a child.

#include <sched.h>

#include <string>

namespace tovanel::bench {

class CorePlan {
 public:
  // No pinning: everything keeps the cores this process was started with.
  CorePlan();
  // The first `per_side` cores this process may use for the host's side, the next ones for the
  // viewer's side (shared with the host's when there are too few); pins this thread to the
  // viewer's side. Call before any other thread starts.
  explicit CorePlan(int per_side);

  const cpu_set_t& host() const { return host_; }
  const cpu_set_t& viewer() const { return viewer_; }
  const cpu_set_t& all() const { return all_; }
  // "host side on cores 0,1; viewer side on cores 2,3", or that nothing is pinned.
  std::string describe() const;

 private:
  bool pinned_ = false;
  cpu_set_t all_{}, host_{}, viewer_{};
};

// Pins the calling thread.
void pin_this_thread(const cpu_set_t& cores);

// Pins the calling thread for the length of a scope (for starting children), then restores it.
class PinnedScope {
 public:
  explicit PinnedScope(const cpu_set_t& cores);
  ~PinnedScope();
  PinnedScope(const PinnedScope&) = delete;
  PinnedScope& operator=(const PinnedScope&) = delete;

 private:
  cpu_set_t before_{};
};

}  // namespace tovanel::bench
