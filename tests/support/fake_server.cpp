/*
 * Runs the fake signalling server as a child and follows it through its standard output alone: one
 * line tells the port, later ones the messages received. Options with capture_stdout off would
 * therefore make the constructor throw.
 */
#include "support/fake_server.hpp"

#include <stdexcept>

namespace tovanel::testsupport {

FakeServer::FakeServer(const std::vector<Answer>& answers, const ChildProcess::Options& options) {
  std::vector<std::string> argv{built_program("tests/support/tovanel-fake-server")};
  for (const auto& answer : answers) argv.insert(argv.end(), {"--on", answer.type, answer.text});
  process = ChildProcess::start(argv, options);
  const std::string announcement = "listening ";
  auto line = process.wait_for_line(announcement, std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the fake server did not start");
  // "listening 41234" gives 41234.
  port = std::stoi(line->substr(announcement.size()));
}

std::string FakeServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port);
}

std::optional<std::string> FakeServer::next_received(std::chrono::milliseconds timeout) {
  const std::string mark = "received ";
  auto line = process.wait_for_line(mark, timeout);
  if (!line) return std::nullopt;
  // Keeps what follows the mark: "received {}" gives "{}".
  return line->substr(line->find(mark) + mark.size());
}

}  // namespace tovanel::testsupport
