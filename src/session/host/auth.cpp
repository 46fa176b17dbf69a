/*
 * Runs the host's half of a password proof and counts failures. start_challenge leaves the
 * exchange in the caller's `pending`, and verify_pake_replies finishes it into a verdict. Neither
 * touches the log, so a caller that wants a wrong verdict counted must record it.
 */
#include "session/host/auth.hpp"

#include "protocol/crypto.hpp"

#include <array>
#include <utility>

namespace tovanel::session {

std::string_view auth_kind_log_name(AuthKind kind) {
  switch (kind) {
    case AuthKind::Session:
      return "session";
    case AuthKind::Fixed:
      return "unattended";
    case AuthKind::Wrong:
      break;
  }
  return "wrong";
}

void WrongPasswordLog::record(Clock::time_point when) {
  std::lock_guard lock(mutex_);
  entries_.push_back(when);
}

std::uint32_t WrongPasswordLog::lock_minutes(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Has to come before the count and front(): the entries left are under 900 s old, so the
  // remaining time is positive.
  std::erase_if(entries_, [&](Clock::time_point t) { return now - t >= window; });
  if (entries_.size() <= allowed) return 0;
  // With ten entries and the oldest 100 s old, 800 s remain: 800 / 60 + 1 gives 14 minutes. With
  // twelve, three must age out before the lock ends, so a later call can still return a nonzero
  // value.
  auto remaining = window - (now - entries_.front());
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  return static_cast<std::uint32_t>(whole / 60 + 1);
}

WrongPasswordLog& wrong_password_log() {
  static WrongPasswordLog log;
  return log;
}

void record_wrong_password() {
  wrong_password_log().record(WrongPasswordLog::Clock::now());
}

std::uint32_t lock_minutes() {
  return wrong_password_log().lock_minutes(WrongPasswordLog::Clock::now());
}

std::string random_hex_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  protocol::random_bytes(bytes);
  return protocol::hex_encode(bytes);
}

protocol::ControlMsg::Challenge start_challenge(const std::string& password,
                                                const std::optional<std::string>& lasting_secret,
                                                std::optional<protocol::HostPake>& pending,
                                                std::string& nonce) {
  nonce = random_hex_nonce();
  std::vector<std::pair<protocol::PasswordKind, std::string>> passwords{
      {protocol::PasswordKind::Session, password}};
  // Without a lasting secret the exchange covers the one-time password alone.
  if (lasting_secret) passwords.emplace_back(protocol::PasswordKind::Fixed, *lasting_secret);
  auto started = protocol::HostPake::start(passwords);
  pending = std::move(started.pake);
  return {nonce, std::move(started.offers)};
}

Verdict verify_pake_replies(std::optional<protocol::HostPake> pending,
                            const std::vector<protocol::PakeReply>& replies, std::string_view own_offer,
                            std::string_view answer) {
  // An empty Verdict means Wrong with no host proof, the same result as for replies that fail.
  if (!pending) return {};
  auto accepted = std::move(*pending).finish(replies, protocol::binding(own_offer, answer));
  if (!accepted) return {};
  return {accepted->kind == protocol::PasswordKind::Session ? AuthKind::Session : AuthKind::Fixed,
          std::move(accepted->host_proof)};
}

}  // namespace tovanel::session
