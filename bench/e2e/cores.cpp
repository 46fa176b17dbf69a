/*
 * Splits the cores this process may use between the two sides by setting Linux thread affinity. A
 * plan reads the allowed set before it narrows the calling thread, so the full set stays available
 * afterwards. A scoped pin saves the mask it finds, which lets scopes nest. A failed affinity call
 * ends in give_up.
 */
#include "cores.hpp"

#include "failure.hpp"

#include <cerrno>
#include <cstring>

namespace tovanel::bench {

namespace {

cpu_set_t this_thread_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    give_up(std::string("sched_getaffinity: ") + std::strerror(errno));
  return set;
}

std::string list(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

}  // namespace

// Relies on all_ being declared before host_ and viewer_, which copy it.
CorePlan::CorePlan() : all_(this_thread_cores()), host_(all_), viewer_(all_) {}

CorePlan::CorePlan(int per_side) : pinned_(true), all_(this_thread_cores()) {
  CPU_ZERO(&host_);
  CPU_ZERO(&viewer_);
  // Counts allowed cores, not core numbers: with 0, 1, 4, 5 and two per side, the viewer gets 4
  // and 5.
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all_)) continue;
    if (taken < per_side) {
      CPU_SET(cpu, &host_);
    } else if (taken < 2 * per_side) {
      CPU_SET(cpu, &viewer_);
    }
    ++taken;
  }
  if (taken < per_side)
    give_up("--cores " + std::to_string(per_side) + ": only " + std::to_string(taken) + " cores");
  if (taken < 2 * per_side) viewer_ = host_;
  pin_this_thread(viewer_);
}

std::string CorePlan::describe() const {
  if (!pinned_) return "not pinned (cores " + list(all_) + ")";
  return "host side on cores " + list(host_) + ", viewer side on cores " + list(viewer_);
}

void pin_this_thread(const cpu_set_t& cores) {
  if (sched_setaffinity(0, sizeof cores, &cores) != 0)
    give_up(std::string("sched_setaffinity: ") + std::strerror(errno));
}

PinnedScope::PinnedScope(const cpu_set_t& cores) : before_(this_thread_cores()) {
  pin_this_thread(cores);
}

PinnedScope::~PinnedScope() {
  pin_this_thread(before_);
}

}  // namespace tovanel::bench
