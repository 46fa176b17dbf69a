// register_bench URL [count]: against a running signalling server (for example
// `tovanel-test-server --state FILE`, started with a state file of the size to measure):
//   - one client sends `count` (default 5000) "register_kept" for new IDs at once and waits for
//     every answer: the time for the whole burst;
//   - meanwhile a second client asks, one after the other, to "connect" to an ID that is not
//     online: how long each answer takes while the burst is served (median and worst).

#include "../common.hpp"
#include "core/runtime.hpp"
#include "session/signal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tovanel;
using bench::await;
using bench::fail;
using bench::must;
using protocol::ClientMsg;
using protocol::ServerMsg;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

ServerMsg next(session::SignalLink& link) {
  ServerMsg msg;
  if (link.incoming.receive_for(120s, msg) != core::Receiver<ServerMsg>::Wait::item)
    fail("the server did not answer within 120 s");
  return msg;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) fail("usage: register_bench URL [count]");
  const std::string url = argv[1];
  const int count = argc == 3 ? std::atoi(argv[2]) : 5000;
  if (count <= 0) fail("the count must be a positive number");

  core::Runtime rt(2);
  auto burst = must(await(rt, session::connect_signalling(url)), "connect");
  auto other = must(await(rt, session::connect_signalling(url)), "connect");
  const std::string run = std::to_string(Clock::now().time_since_epoch().count());

  std::atomic<bool> done{false};
  std::vector<Clock::duration> waits;
  std::thread asker([&] {
    while (!done) {
      const auto asked = Clock::now();
      other.outgoing.send(ClientMsg::Connect{"000000000"});
      next(other);
      waits.push_back(Clock::now() - asked);
      std::this_thread::sleep_for(10ms);
    }
  });

  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    burst.outgoing.send(ClientMsg::RegisterKept{std::nullopt, "bench-" + run + "-" + std::to_string(i)});
  int registered = 0, errors = 0;
  while (registered < count) {
    const ServerMsg msg = next(burst);
    if (std::holds_alternative<ServerMsg::Registered>(msg)) ++registered;
    if (std::holds_alternative<ServerMsg::Error>(msg)) ++errors;
  }
  const auto total = Clock::now() - start;
  done = true;
  asker.join();

  std::sort(waits.begin(), waits.end());
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("%d kept-ID registrations answered in %.0f ms (%.3f ms each)%s\n", count, milliseconds(total),
              milliseconds(total) / count,
              errors ? (", " + std::to_string(errors) + " refused as over the limit").c_str() : "");
  if (!waits.empty())
    std::printf("another client's answer meanwhile: %zu asked, median %.1f ms, worst %.1f ms\n", waits.size(),
                milliseconds(waits[waits.size() / 2]), milliseconds(waits.back()));
  return 0;
}
