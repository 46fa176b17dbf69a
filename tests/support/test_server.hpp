#pragma once
// The project's signalling server for integration tests (tovanel-test-server), started on a free
// port on 127.0.0.1 and stopped with this object.

#include "support/process.hpp"

#include <string>
#include <vector>

namespace tovanel::testsupport {

struct TestServer {
  ChildProcess process;
  int port = 0;

  // Starts the server with `args` added to its command line (e.g. {"--port", "9000"} or
  // {"--ice-servers", json}) and waits for the port it listens on. Throws when it does not start.
  explicit TestServer(const std::vector<std::string>& args = {}, const ChildProcess::Options& options = {});

  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;
};

}  // namespace tovanel::testsupport
