#pragma once
// How a hosting session decides that a viewer knows a password: the challenge with one key
// exchange per password kind, the check of the viewer's replies, and the process-wide log of
// wrong passwords with its lock-out.

#include "protocol/control.hpp"
#include "protocol/pake.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::session {

// The outcome of one proof. The log names the first two "session" and "unattended".
enum class AuthKind { Session, Fixed, Wrong };
std::string_view auth_kind_log_name(AuthKind kind);

// Wrong proofs seen by this process, on the monotonic clock. Entries 900 s old or older are
// dropped whenever the lock-out is computed; nothing is written to disk.
class WrongPasswordLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{900};
  static constexpr std::size_t allowed = 9;

  void record(Clock::time_point when);
  // Minutes of lock-out at `now`: 0 with 9 or fewer recent entries; otherwise the whole
  // seconds left until the oldest entry ages out, divided by 60, plus 1.
  std::uint32_t lock_minutes(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> entries_;  // in the order recorded
};

// The process-wide log and its two operations at the current time.
WrongPasswordLog& wrong_password_log();
void record_wrong_password();
std::uint32_t lock_minutes();

// 32 lowercase hex characters of 16 random bytes.
std::string random_hex_nonce();

// A new challenge: renews `nonce`, and replaces `pending` with a key exchange over the one-time
// password (session kind) and, when there is one, the lasting secret (fixed kind).
protocol::ControlMsg::Challenge start_challenge(const std::string& password,
                                                const std::optional<std::string>& lasting_secret,
                                                std::optional<protocol::HostPake>& pending,
                                                std::string& nonce);

// The outcome of checking the viewer's replies: the kind, and for an accepted proof the host's
// own tag, which goes back in `auth_result`.
struct Verdict {
  AuthKind kind = AuthKind::Wrong;
  std::string host_proof;
};

// The kind of the first offer whose reply verifies over the binding of the two descriptions;
// wrong without a pending exchange.
Verdict verify_pake_replies(std::optional<protocol::HostPake> pending,
                            const std::vector<protocol::PakeReply>& replies, std::string_view own_offer,
                            std::string_view answer);

}  // namespace tovanel::session
