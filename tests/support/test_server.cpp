/*
 * Runs the test server as a child process and learns its port from its output, from which url()
 * then builds addresses.
 */
#include "support/test_server.hpp"

#include <chrono>
#include <stdexcept>

namespace tovanel::testsupport {

TestServer::TestServer(const std::vector<std::string>& args, const ChildProcess::Options& options) {
  std::vector<std::string> argv{built_program("tests/support/tovanel-test-server")};
  argv.insert(argv.end(), args.begin(), args.end());
  process = ChildProcess::start(argv, options);
  const std::string announcement = "listening ";
  // Printed only after the server's acceptor listens, so clients can connect once the constructor
  // returns.
  auto line = process.wait_for_line(announcement, std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the test server did not start");
  // "listening 9000" leaves "9000", giving port 9000.
  port = std::stoi(line->substr(announcement.size()));
}

std::string TestServer::url(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port);
}

}  // namespace tovanel::testsupport
