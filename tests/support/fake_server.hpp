#pragma once
// A signalling server that answers as a test tells it to (tovanel-fake-server), for what the
// program does with messages that the test signalling server never sends. Started on a free
// port on 127.0.0.1 and stopped with this object.

#include "support/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::testsupport {

struct FakeServer {
  // Sent back, as one text message written exactly so, for each message whose "type" is `type`.
  struct Answer {
    std::string type;
    std::string text;
  };

  ChildProcess process;
  int port = 0;

  // Starts the server with its answers, in order, and waits for its port. Throws when it does
  // not start.
  explicit FakeServer(const std::vector<Answer>& answers, const ChildProcess::Options& options = {});

  std::string url() const;
  // The next message a client sent it, as the client wrote it (line breaks as \n), or none when
  // none came in `timeout`.
  std::optional<std::string> next_received(std::chrono::milliseconds timeout);
};

}  // namespace tovanel::testsupport
