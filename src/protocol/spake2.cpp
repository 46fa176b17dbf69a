#include "protocol/spake2.hpp"

#include "protocol/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tovanel::protocol {

namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

// The two blinding points, each an element of the prime-order subgroup whose discrete logarithm
// nobody knows: python-spake2 derives them by hashing the seeds "M" and "N" with HKDF-SHA256
// (info "SPAKE2 arbitrary element"), taking the first curve point at or above that y with even x,
// and multiplying it by the cofactor 8. The tests check these values against that package.
constexpr Point point_m = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                           0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                           0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point point_n = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                           0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                           0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

// Reduces a big-endian number of up to 64 bytes modulo the group order.
Scalar reduce_big_endian(std::span<const std::uint8_t> big_endian) {
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::reverse_copy(big_endian.begin(), big_endian.end(), wide.begin());
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// HKDF-SHA256 with an empty salt and info "SPAKE2 pw", 48 bytes, read as a big-endian number and
// reduced modulo the group order: the extra 16 bytes keep the bias negligible.
Scalar password_scalar(std::string_view password) {
  static constexpr std::string_view info = "SPAKE2 pw";
  const std::array<std::uint8_t, 32> zero_salt{};
  Digest prk = hmac_sha256(zero_salt, as_bytes(password));

  std::array<std::uint8_t, 48> okm{};
  Bytes block_input;
  Digest block{};
  for (std::uint8_t counter = 1; counter <= 2; ++counter) {
    block_input.clear();
    if (counter > 1) block_input.insert(block_input.end(), block.begin(), block.end());
    block_input.insert(block_input.end(), info.begin(), info.end());
    block_input.push_back(counter);
    block = hmac_sha256(prk, block_input);
    std::size_t at = (counter - 1) * block.size();
    std::copy_n(block.begin(), std::min(block.size(), okm.size() - at), okm.begin() + at);
  }
  Scalar out = reduce_big_endian(okm);
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(block_input.data(), block_input.size());
  sodium_memzero(okm.data(), okm.size());
  return out;
}

Scalar random_scalar() {
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  Scalar out{};
  do {
    random_bytes(wide);
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  } while (sodium_is_zero(out.data(), out.size()));
  sodium_memzero(wide.data(), wide.size());
  return out;
}

bool is_zero(const Scalar& s) {
  return sodium_is_zero(s.data(), s.size()) != 0;
}

}  // namespace

struct Spake2::Secrets {
  Scalar xy{};       // the random scalar
  Scalar pw{};       // the password's scalar
  Digest pw_hash{};  // SHA-256 of the password, part of the transcript
  Digest id_a_hash{};
  Digest id_b_hash{};
  Point own{};  // our message's point, without the side letter

  ~Secrets() {
    sodium_memzero(xy.data(), xy.size());
    sodium_memzero(pw.data(), pw.size());
    sodium_memzero(pw_hash.data(), pw_hash.size());
  }
};

Spake2::Spake2(Spake2Side side, std::unique_ptr<Secrets> secrets, const Spake2Message& message)
    : side_(side), secrets_(std::move(secrets)), message_(message) {}
Spake2::Spake2(Spake2&&) noexcept = default;
Spake2& Spake2::operator=(Spake2&&) noexcept = default;
Spake2::~Spake2() = default;

Spake2 Spake2::start(Spake2Side side, std::string_view password, std::string_view id_a,
                     std::string_view id_b) {
  ensure_sodium();
  auto s = std::make_unique<Secrets>();
  s->pw = password_scalar(password);
  s->pw_hash = sha256(as_bytes(password));
  s->id_a_hash = sha256(as_bytes(id_a));
  s->id_b_hash = sha256(as_bytes(id_b));
  const Point& blinding = side == Spake2Side::A ? point_m : point_n;

  // X* = x*G + pw*M (side A) or y*G + pw*N (side B).
  Point public_point{};
  for (;;) {
    s->xy = random_scalar();
    if (crypto_scalarmult_ed25519_base_noclamp(public_point.data(), s->xy.data()) != 0) continue;
    if (is_zero(s->pw)) {
      s->own = public_point;
      break;
    }
    Point blind{};
    if (crypto_scalarmult_ed25519_noclamp(blind.data(), s->pw.data(), blinding.data()) != 0 ||
        crypto_core_ed25519_add(s->own.data(), public_point.data(), blind.data()) != 0) {
      std::fputs("SPAKE2: the blinding point could not be used\n", stderr);
      std::abort();
    }
    // Only a random scalar that happens to cancel the blinding gives the identity; draw again.
    if (crypto_core_ed25519_is_valid_point(s->own.data()) == 1) break;
  }

  Spake2Message message{};
  message[0] = static_cast<std::uint8_t>(side);
  std::copy(s->own.begin(), s->own.end(), message.begin() + 1);
  return Spake2(side, std::move(s), message);
}

std::optional<Spake2Key> Spake2::finish(std::span<const std::uint8_t> inbound) {
  std::unique_ptr<Secrets> s = std::move(secrets_);
  if (!s) return std::nullopt;

  const auto other = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
  if (inbound.size() != spake2_message_size || inbound[0] != static_cast<std::uint8_t>(other)) {
    return std::nullopt;
  }
  Point theirs{};
  std::copy(inbound.begin() + 1, inbound.end(), theirs.begin());
  // Canonical encoding, on the curve, in the prime-order subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return std::nullopt;
  // Our own point sent back by someone posing as the other side.
  if (theirs == s->own) return std::nullopt;

  // K = xy * (theirs - pw*U), U being the other side's blinding point.
  const Point& unblinding = side_ == Spake2Side::A ? point_n : point_m;
  Point base = theirs;
  if (!is_zero(s->pw)) {
    Point blind{};
    if (crypto_scalarmult_ed25519_noclamp(blind.data(), s->pw.data(), unblinding.data()) != 0 ||
        crypto_core_ed25519_sub(base.data(), theirs.data(), blind.data()) != 0) {
      return std::nullopt;
    }
  }
  Point shared{};
  // Fails when base is the identity, i.e. the other side sent exactly pw*U.
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), s->xy.data(), base.data()) != 0) {
    return std::nullopt;
  }

  // key = SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X* | Y* | K), X* from side A.
  const Point& x_msg = side_ == Spake2Side::A ? s->own : theirs;
  const Point& y_msg = side_ == Spake2Side::A ? theirs : s->own;
  std::array<std::uint8_t, 32 * 6> transcript{};
  auto at = transcript.begin();
  at = std::copy(s->pw_hash.begin(), s->pw_hash.end(), at);
  at = std::copy(s->id_a_hash.begin(), s->id_a_hash.end(), at);
  at = std::copy(s->id_b_hash.begin(), s->id_b_hash.end(), at);
  at = std::copy(x_msg.begin(), x_msg.end(), at);
  at = std::copy(y_msg.begin(), y_msg.end(), at);
  std::copy(shared.begin(), shared.end(), at);
  Spake2Key key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

}  // namespace tovanel::protocol
