#pragma once
// Password proofs and the key exchange. A viewer proves that it knows one of the host's passwords
// by SPAKE2 (host = side A, viewer = side B) without either side sending it, and the key
// confirmation tag covers the DTLS fingerprints of both sides, so a relay that swaps certificates
// cannot pass. Everything here is computation on the values passed in: no threads, files or I/O.

#include "protocol/control.hpp"
#include "protocol/crypto.hpp"
#include "protocol/spake2.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovanel::protocol {

// Fixed ASCII constants shared by host and viewer. Changing any of them breaks every exchange
// with other builds; changing the salt prefix also makes every stored lasting password unusable.
inline constexpr std::string_view pake_host_identity = "tovanel-host";
inline constexpr std::string_view pake_viewer_identity = "tovanel-viewer";
inline constexpr std::string_view pake_confirm_label = "tovanel-pake-confirm-v1";
// The host's tag answers the viewer's under a label of its own. Both labels have the same
// width, so the input of one tag can never be the input of the other, whatever the binding.
inline constexpr std::string_view pake_host_confirm_label = "tovanel-host-confirm-v1";
inline constexpr std::string_view fixed_secret_salt_prefix = "tovanel-fixed-salt-v1:";
inline constexpr std::string_view auth_proof_tag = "tovanel-proof-v1";
static_assert(pake_host_identity.size() == 12);
static_assert(pake_viewer_identity.size() == 14);
static_assert(pake_confirm_label.size() == 23);
static_assert(pake_host_confirm_label.size() == pake_confirm_label.size());
static_assert(pake_host_confirm_label != pake_confirm_label);
static_assert(fixed_secret_salt_prefix.size() == 22);
static_assert(auth_proof_tag.size() == 16);

// PBKDF2 iterations of the lasting-password secret; part of the stored format.
inline constexpr unsigned fixed_secret_iterations = 100'000;

// The host's pending exchange: one side-A state per offered password kind, in offer order.
// Finishing consumes it, so each state is used at most once.
class HostPake {
 public:
  struct Started;
  struct Accepted;
  // Starts one exchange per (kind, password) pair, in order. For the fixed kind the password is
  // the stored `fixed_secret` text, not the lasting password itself.
  static Started start(const std::vector<std::pair<PasswordKind, std::string>>& passwords);

  // The first offer whose reply carries a valid confirmation tag over `binding`, with the host's
  // own tag for it, or none. Replies pair with offers by position; extra replies are ignored.
  // Every pair is checked, also after a match, and all states are dropped.
  std::optional<Accepted> finish(const std::vector<PakeReply>& replies, std::string_view binding) &&;

  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<PasswordKind, Spake2>> entries_;
};

struct HostPake::Started {
  HostPake pake;
  std::vector<PakeOffer> offers;
};

// A proof the host accepted: the password kind, and the host's own tag over the same binding as
// 64 lowercase hex characters, which `auth_result` carries back so the viewer can check the host.
struct HostPake::Accepted {
  PasswordKind kind = PasswordKind::Session;
  std::string host_proof;
};

// What the viewer sends for a challenge, and what it keeps to check the host's answer.
struct ViewerReplies {
  // One per offer, in offer order.
  std::vector<PakeReply> replies;
  // For each offer the host's tag that only a host which finished that exchange with the same
  // password and binding can give; none for an offer that could not be used. Never sent, never
  // logged.
  std::vector<std::optional<Digest>> host_proofs;

  // Whether `proof` (hex) is the host's tag of one of the offers. Every expected tag is compared
  // in constant time, all of them whatever the outcome; a text that does not decode to 32 bytes
  // never passes.
  bool host_proves(std::string_view proof) const;
};

// Whether the viewer may answer a challenge that holds these offers: at most one offer of each
// password kind, so at most two in all. Every reply lets the host test one password against the
// viewer's answer, and an honest host offers the one-time password and, when it has one, the
// lasting password, once each; a longer list can only be a host guessing passwords. An empty list
// is acceptable here; it stands for a host of an older generation, which the caller tells apart.
bool answerable_offers(const std::vector<PakeOffer>& offers);

// One reply per offer, in offer order, also for offers that cannot be used (their proof is then
// 32 zero bytes, which never verifies). `password` is as typed; `host_id` is the digit-only ID the
// viewer connected to. Only for offers that `answerable_offers` accepts. CPU-bound for fixed-kind
// offers: call it off the async executor.
ViewerReplies viewer_replies(const std::vector<PakeOffer>& offers, std::string_view password,
                             std::string_view host_id, std::string_view binding);

// HMAC-SHA256 keyed with the shared key over `pake_confirm_label` followed by the binding text.
Digest pake_proof(const Spake2Key& key, std::string_view binding);
// The host's tag: the same over `pake_host_confirm_label` followed by the binding text.
Digest host_pake_proof(const Spake2Key& key, std::string_view binding);

// The channel-binding text: the offer's fingerprints, "|", the answer's fingerprints.
std::string binding(std::string_view offer_sdp, std::string_view answer_sdp);

// Every "a=fingerprint:" value of a description's text as it travels (the JSON text, read as it
// is, escapes and all): the text after each marker up to a line end, quote or backslash, trimmed
// and with ASCII letters lowercased, sorted, without duplicates. What the binding names, so what
// the other side's certificate check must cover.
std::vector<std::string> sdp_fingerprint_values(std::string_view sdp);

// `sdp_fingerprint_values` joined by ",".
std::string sdp_fingerprint(std::string_view sdp);

// The stored form of a lasting password: PBKDF2-HMAC-SHA256 of the password (unchanged) with the
// salt `fixed_secret_salt_prefix` + computer ID, as 64 lowercase hex characters.
std::string fixed_secret(std::string_view password, std::string_view id);

// The older one-shot proof: hex SHA-256 of `auth_proof_tag`, nonce, a line feed, password.
std::string auth_proof(std::string_view nonce, std::string_view password);

}  // namespace tovanel::protocol
