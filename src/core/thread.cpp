/*
 * Gives a thread two names: the full one sits in a thread-local string that `current_thread_name`
 * reads back, the shortened one goes to pthread. Both ways of starting a thread share one path, in
 * which the new thread names itself before it runs `fn`.
 */
#include "core/thread.hpp"

#include <pthread.h>

namespace tovanel::core {

namespace {
thread_local std::string this_thread_name;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= os_thread_name_max) return std::string(name);
  std::size_t cut = os_thread_name_max;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

const std::string& current_thread_name() { return this_thread_name; }

void set_current_thread_name(std::string_view name) {
  this_thread_name = std::string(name);
  // pthread_setname_np rejects a name that is too long instead of cutting it, so the cut has to
  // happen first.
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::thread start_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    set_current_thread_name(name);
    fn();
  });
}

void spawn_named(std::string name, std::function<void()> fn) {
  start_named(std::move(name), std::move(fn)).detach();
}

}  // namespace tovanel::core
