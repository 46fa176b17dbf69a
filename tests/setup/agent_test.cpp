// The login-window helper's role on the macOS tools' layout, against the test signalling server:
// it uses the system-wide identity file, sets the login-window switches and hosts under the kept
// ID with a one-time password of two codes of six. It sets process-wide state, so it has a test
// program of its own.
#include "core/runtime.hpp"
#include "core/switches.hpp"
#include "fake_tools.hpp"
#include "protocol/identity.hpp"
#include "protocol/one_time_password.hpp"
#include "shell/setup_roles.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace tovanel;
using namespace std::chrono_literals;

TEST(AgentRole, HostsUnderTheKeptIdFromTheSystemWideIdentityFile) {
  testsupport::FakeMac mac;
  testsupport::TestServer server({"--port", "0"});
  auto system = mac.system();
  shell::Cli cli;
  cli.server = server.url();
  cli.command = shell::command::Agent{};
  auto runtime = std::make_unique<core::Runtime>();
  shell::RoleContext context{cli, runtime, *system, mac.root() / "saved", "", "", true};

  auto handle = shell::start_login_window_host(context);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const auto identity = mac.install_folder() / "remote-desktop-host.json";
  EXPECT_EQ(std::getenv(protocol::host_file_env), identity.string());
  EXPECT_TRUE(core::LOGIN_WINDOW_AGENT.load());
  EXPECT_TRUE(core::NO_SOUND_CAPTURE.load());
  EXPECT_FALSE(core::NO_SOUND_PLAYBACK.load());

  const std::string& password = handle->password();
  EXPECT_EQ(password.size(), 12u);
  EXPECT_EQ(password.find_first_not_of(protocol::PASSWORD_ALPHABET), std::string::npos) << password;

  std::optional<std::string> id;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!id && std::chrono::steady_clock::now() < deadline) {
    auto link = handle->status().link;
    if (auto* ready = std::get_if<session::ServerLinkState::Ready>(&link)) id = ready->id;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(id) << "the helper did not register";
  // The ID the server gave is kept in the system-wide file, not in any user's.
  std::ifstream in(identity);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("\"id\": \"" + *id + "\""), std::string::npos) << text;
}
