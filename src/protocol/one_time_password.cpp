#include "protocol/one_time_password.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tovanel::protocol {

static_assert(PASSWORD_ALPHABET.size() == 31);

namespace {

// OpenSSL keeps one generator per thread, seeded from the operating system's random source.
// Without it no password can be made safely, so its failure ends the process rather than
// giving a guessable password.
unsigned char random_byte() {
  thread_local std::array<unsigned char, 64> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      std::fputs("Error: the secure random source failed\n", stderr);
      std::abort();
    }
    used = 0;
  }
  const unsigned char b = pool[used];
  pool[used++] = 0;
  return b;
}

// Uniform over 0..30: bytes from 248 up are drawn again, so every index has 8 of the 248
// accepted byte values.
std::size_t random_index() {
  constexpr unsigned limit = 256 - 256 % PASSWORD_ALPHABET.size();
  for (;;) {
    const unsigned b = random_byte();
    if (b < limit) return b % PASSWORD_ALPHABET.size();
  }
}

}  // namespace

void random_code(std::size_t start, std::size_t end, std::string& out) {
  for (std::size_t i = start; i < end; ++i) out += PASSWORD_ALPHABET[random_index()];
}

std::string random_password(std::size_t length) {
  std::string out;
  out.reserve(length);
  random_code(0, length, out);
  return out;
}

}  // namespace tovanel::protocol
