/*
 * Hosts without a window: it builds a HostConfig, starts the host, then prints what changes as
 * records until a print fails. run_host_role takes the identity file's lock, where one is needed,
 * before it starts the host, and then calls HostPrinter::pass in a loop with a short sleep between
 * passes. Each pass compares the handle's present state with what earlier passes remembered, and
 * prints or acts on the difference.
 */
#include "shell/host_role.hpp"

#include "protocol/identity.hpp"
#include "protocol/line_protocol.hpp"
#include "protocol/one_time_password.hpp"
#include "session/host/host.hpp"
#include "session/signal.hpp"
#include "shell/chat_cursor.hpp"
#include "shell/host_file_lock.hpp"

#include <chrono>
#include <thread>

namespace tovanel::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto PASS_INTERVAL = 100ms;
constexpr std::size_t GENERATED_PASSWORD_LENGTH = 6;

// What the loop remembers between passes.
class HostPrinter {
 public:
  // Keeps references only, so both must outlive the printer; run_host_role declares the handle
  // first for that reason.
  HostPrinter(const command::Host& args, const session::HostHandle& handle) : args_(args), handle_(handle) {}

  core::Status pass() {
    const auto status = handle_.status();
    if (auto s = protocol::print_transfer_changes(printed_transfers_, handle_.transfers()); !s) return s;

    // Acts on the change from not controlled to controlled, so the file goes out once per
    // connection and not on every pass. When control ends, was_controlled_ falls back to false and
    // the next viewer gets the file again.
    if (status.controlled && !was_controlled_ && args_.send_file) handle_.send_file(*args_.send_file);
    was_controlled_ = status.controlled;

    for (std::size_t i = chat_.first_new(status.session, status.chat_added, status.chat.size());
         i < status.chat.size(); ++i) {
      const auto& line = status.chat[i];
      if (auto s = protocol::print_record(protocol::chat_record(line.mine, line.text)); !s) return s;
      // This side's own lines get no reply; otherwise each automatic answer could set off another.
      if (!line.mine && args_.auto_reply) handle_.send_chat(*args_.auto_reply);
    }

    std::string line = protocol::host_status_line(session::debug_text(status.link), status.controlled,
                                                  status.notice, status.peer);
    // The steps below run only when the status line differs from the last one printed, and the new
    // line is remembered only after it has been printed. While the link is ready, each such change
    // prints the ready record ahead of the state record.
    if (last_line_ == line) return {};
    if (const auto* ready = std::get_if<session::ServerLinkState::Ready>(&status.link)) {
      if (args_.unattended_password) {
        const auto set = protocol::set_lasting_password(*args_.unattended_password);
        const auto record = set ? protocol::unattended_set_record(ready->id)
                                : protocol::unattended_failed_record(set.error().to_string());
        if (auto s = protocol::print_record(record); !s) return s;
      }
      if (auto s = protocol::print_record(protocol::ready_record(ready->id, handle_.password())); !s)
        return s;
    }
    if (auto s = protocol::print_record(protocol::state_record(line)); !s) return s;
    last_line_ = std::move(line);
    return {};
  }

 private:
  const command::Host& args_;
  const session::HostHandle& handle_;
  protocol::PrintedTransfers<media::TransferState> printed_transfers_;
  bool was_controlled_ = false;
  ChatCursor chat_;
  std::optional<std::string> last_line_;
};

}  // namespace

session::HostConfig host_config(const RoleContext& context, std::string password) {
  session::HostConfig config;
  config.server = role_server(context.cli);
  config.password = std::move(password);
  config.save_dir = context.save_dir;
  config.name = std::make_shared<session::SharedText>(context.display_name);
  config.no_clipboard = context.clipboard_off;
  config.repaint = new_noop_repaint();
  return config;
}

session::HostHandle start_role_hosting(RoleContext& context, session::HostConfig config) {
  // Without a server the caller still gets a handle, so run_host_role can poll and print in the
  // same way in both cases.
  if (!session::server_set(config.server))
    return session::offline_host(std::move(config.password), no_server_message());
  return session::spawn_host_task(*context.runtime, std::move(config));
}

core::Status run_host_role(RoleContext& context) {
  const auto& args = std::get<command::Host>(*context.cli.command);

  // value_or evaluates its argument first, so a random password is made even when one was given,
  // and is then dropped.
  session::HostConfig config =
      host_config(context, args.password.value_or(protocol::random_password(GENERATED_PASSWORD_LENGTH)));
  config.test_pattern = args.test_pattern;
  config.log_input = args.log_input;
  config.kept_id = args.kept_id || args.unattended_password.has_value();
  // Held until the process ends. A host that asks for a new ID touches no identity file.
  HostFileHold lock;
  // Done before hosting starts, so a second process ends without having gone online. An empty hold
  // lets hosting go on. As lock is declared before the handle, it is released after the handle is
  // destroyed.
  if (config.kept_id) {
    lock = hold_host_file();
    if (const auto* held = std::get_if<protocol::HostFileHeld>(&lock))
      return core::Error("Tovanel Remote Desktop is already hosting under the identity file " +
                         protocol::host_identity().path()->string() + holder_text(*held) +
                         ": only one process at a time can.");
  }
  const session::HostHandle handle = start_role_hosting(context, std::move(config));

  // A harness that has stopped reading has gone; hosting ends with the process.
  HostPrinter printer(args, handle);
  for (;;) {
    if (auto s = printer.pass(); !s) return s;
    std::this_thread::sleep_for(PASS_INTERVAL);
  }
}

}  // namespace tovanel::shell
