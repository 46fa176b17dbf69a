#pragma once
// What every benchmark program needs around the code it measures: giving up with a message,
// unwrapping results, waiting for a coroutine from the main thread, and the machine's load.

#include "core/error.hpp"
#include "core/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace tovanel::bench {

// Prints "<program>: <what>" and ends the program with status 1.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <class T>
T must(core::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

inline void must(const core::Status& s, const char* what) {
  if (!s) fail(std::string(what) + ": " + s.error().to_string());
}

// Runs `a` on a strand of `rt`, as the program runs its sessions, and gives its result.
template <class T>
T await(core::Runtime& rt, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(
             boost::asio::make_strand(rt.io()),
             [a = std::move(a)]() mutable -> boost::asio::awaitable<std::optional<T>> {
               co_return co_await std::move(a);
             },
             boost::asio::use_future)
      .get()
      .value();
}

// The 1, 5 and 15 minute load averages, as `uptime` shows them: the machine may be shared, and
// figures taken under load are read with it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace tovanel::bench
