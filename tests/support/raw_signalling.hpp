#pragma once
// The signalling protocol spoken raw, for tests that play a party the program does not expect
// (a stranger on the server): a WebSocket client that sends whatever JSON the test writes and
// reads what comes back, without the program's own signalling code, so that nothing repairs what
// it is given.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::testsupport {

// One WebSocket link to a signalling server, driven from the test's thread.
class RawSignalClient {
 public:
  // Connects to a "ws://127.0.0.1:PORT" address; throws when it cannot.
  explicit RawSignalClient(const std::string& url);
  ~RawSignalClient();
  RawSignalClient(const RawSignalClient&) = delete;
  RawSignalClient& operator=(const RawSignalClient&) = delete;

  // Sends `msg` written compactly as one text frame, and returns once it is written. Messages
  // leave in the order of the calls.
  void send(const nlohmann::json& msg);
  // Sends the messages back to back, held until the last is written, so that they go out in one
  // TCP segment and reach the server together.
  void send_together(const std::vector<nlohmann::json>& msgs);
  // The next text frame, read as JSON (a text that is not JSON gives a discarded value); none
  // when nothing came within `limit` or the link has closed.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds limit);
  // Reads until a message whose "type" is `type` comes, skipping the others; none when none came
  // within `limit`.
  std::optional<nlohmann::json> receive_type(std::string_view type, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovanel::testsupport
