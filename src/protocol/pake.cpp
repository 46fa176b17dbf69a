/*
 * Computes the password proofs that both ends of a connection exchange, and the channel text those
 * proofs cover. HostPake::start yields the offers and keeps the matching states; viewer_replies
 * finishes its side of each offer at once, giving the replies to send and the host tags to expect.
 * HostPake::finish checks the replies and returns a tag of its own, which
 * ViewerReplies::host_proves compares with the expected ones. Both ends must use the same binding
 * text, or the tags differ.
 */
#include "protocol/pake.hpp"

#include "core/utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovanel::protocol {

std::vector<std::string> sdp_fingerprint_values(std::string_view sdp) {
  static constexpr std::string_view marker = "a=fingerprint:";
  std::vector<std::string> values;
  for (std::size_t at = sdp.find(marker); at != std::string_view::npos; at = sdp.find(marker, at)) {
    at += marker.size();
    // In JSON text a line end is written as an escape, so the backslash ends the value:
    // "a=fingerprint:sha-256 AB\r\n" gives "sha-256 ab". Without a terminator the rest of the text
    // is taken.
    std::size_t end = sdp.find_first_of(std::string_view("\n\r\"\\", 4), at);
    std::string value(
        core::utf8::trim_white_space(sdp.substr(at, end == std::string_view::npos ? end : end - at)));
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    values.push_back(std::move(value));
  }
  // std::unique drops only adjacent duplicates, so the sort must come first; it also makes the
  // result independent of the order in the description.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string sdp_fingerprint(std::string_view sdp) {
  const auto values = sdp_fingerprint_values(sdp);
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += values[i];
  }
  return out;
}

std::string binding(std::string_view offer_sdp, std::string_view answer_sdp) {
  return sdp_fingerprint(offer_sdp) + "|" + sdp_fingerprint(answer_sdp);
}

namespace {

Digest confirmation_tag(const Spake2Key& key, std::string_view label, std::string_view binding_text) {
  Bytes input(label.begin(), label.end());
  input.insert(input.end(), binding_text.begin(), binding_text.end());
  return hmac_sha256(key, input);
}

}  // namespace

Digest pake_proof(const Spake2Key& key, std::string_view binding_text) {
  return confirmation_tag(key, pake_confirm_label, binding_text);
}

Digest host_pake_proof(const Spake2Key& key, std::string_view binding_text) {
  return confirmation_tag(key, pake_host_confirm_label, binding_text);
}

bool ViewerReplies::host_proves(std::string_view proof) const {
  const auto decoded = hex_decode(proof);
  const bool well_formed = decoded && decoded->size() == Digest{}.size();
  // A malformed proof is compared as 32 zero bytes so that the loop still runs; well_formed
  // rejects it at the end.
  const Digest given = [&] {
    Digest d{};
    if (well_formed) std::copy(decoded->begin(), decoded->end(), d.begin());
    return d;
  }();
  bool proven = false;
  for (const auto& expected : host_proofs) {
    if (!expected) continue;
    // Kept out of the || below, which would skip the comparison once proven is true.
    const bool equal = constant_time_equal(given, *expected);
    proven = proven || equal;
  }
  return well_formed && proven;
}

std::string fixed_secret(std::string_view password, std::string_view id) {
  std::string salt(fixed_secret_salt_prefix);
  salt += id;
  Digest out{};
  // OpenSSL returns 1 on success. There is no error result here, so a failure aborts rather than
  // return a secret that was never derived.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(fixed_secret_iterations), EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1) {
    std::fputs("PBKDF2-HMAC-SHA256 is not available\n", stderr);
    std::abort();
  }
  return hex_encode(out);
}

std::string auth_proof(std::string_view nonce, std::string_view password) {
  Bytes input(auth_proof_tag.begin(), auth_proof_tag.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  // Without the line feed, nonce "ab" with password "c" would hash the same as "a" with "bc".
  input.push_back('\n');
  input.insert(input.end(), password.begin(), password.end());
  return hex_encode(sha256(input));
}

HostPake::Started HostPake::start(const std::vector<std::pair<PasswordKind, std::string>>& passwords) {
  Started started;
  for (const auto& [kind, password] : passwords) {
    Spake2 state = Spake2::start(Spake2Side::A, password, pake_host_identity, pake_viewer_identity);
    // Offer and state are appended together, so one index names the same password in both lists,
    // as finish requires.
    started.offers.push_back(PakeOffer{kind, hex_encode(state.message())});
    started.pake.entries_.emplace_back(kind, std::move(state));
  }
  return started;
}

std::optional<HostPake::Accepted> HostPake::finish(const std::vector<PakeReply>& replies,
                                                   std::string_view binding_text) && {
  // The states now belong to a local and die on return; a second call finds no entries and gives
  // none.
  auto entries = std::move(entries_);
  entries_.clear();
  std::optional<Accepted> matched;
  std::size_t pairs = std::min(entries.size(), replies.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto& [kind, state] = entries[i];
    auto msg = hex_decode(replies[i].msg);
    auto proof = hex_decode(replies[i].proof);
    // An unusable reply loses only its own pair; later pairs can still match.
    if (!msg || !proof) continue;
    auto key = state.finish(*msg);
    if (!key) continue;
    Digest expected = pake_proof(*key, binding_text);
    bool ok = proof->size() == expected.size() && constant_time_equal(*proof, expected);
    if (ok && !matched) matched = Accepted{kind, hex_encode(host_pake_proof(*key, binding_text))};
  }
  return matched;
}

bool answerable_offers(const std::vector<PakeOffer>& offers) {
  bool session = false, fixed = false;
  for (const auto& offer : offers) {
    bool* seen = nullptr;
    switch (offer.kind) {
      case PasswordKind::Session:
        seen = &session;
        break;
      case PasswordKind::Fixed:
        seen = &fixed;
        break;
    }
    // Session then Fixed passes; a second Session finds its flag set and fails. A kind outside
    // both cases leaves seen null and fails too.
    if (!seen || *seen) return false;
    *seen = true;
  }
  return true;
}

ViewerReplies viewer_replies(const std::vector<PakeOffer>& offers, std::string_view password,
                             std::string_view host_id, std::string_view binding_text) {
  ViewerReplies out;
  out.replies.reserve(offers.size());
  out.host_proofs.reserve(offers.size());
  // Derived once however many fixed offers arrive, so a host cannot make the viewer spend a
  // PBKDF2 run per offer.
  std::optional<std::string> fixed;
  for (const auto& offer : offers) {
    std::string_view secret;
    if (offer.kind == PasswordKind::Fixed) {
      if (!fixed) fixed = fixed_secret(password, host_id);
      secret = *fixed;
    } else {
      // Only the session password is trimmed; the fixed one goes into the derivation as typed,
      // matching how the stored secret is made.
      secret = core::utf8::trim_white_space(password);
    }
    Spake2 state = Spake2::start(Spake2Side::B, secret, pake_host_identity, pake_viewer_identity);
    std::string own = hex_encode(state.message());
    // These defaults stay when the offer fails to decode or finish, and the reply is still pushed,
    // so later replies keep their positions.
    Digest proof{};
    std::optional<Digest> host_proof;
    if (auto msg = hex_decode(offer.msg)) {
      if (auto key = state.finish(*msg)) {
        proof = pake_proof(*key, binding_text);
        host_proof = host_pake_proof(*key, binding_text);
      }
    }
    out.replies.push_back(PakeReply{std::move(own), hex_encode(proof)});
    out.host_proofs.push_back(host_proof);
  }
  return out;
}

}  // namespace tovanel::protocol
