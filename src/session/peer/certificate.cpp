#include "session/peer/certificate.hpp"

#include "session/peer/sdp.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tovanel::session {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string colon_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

core::Result<std::string> fingerprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return core::Error("could not hash the certificate");
  return "sha-256 " + colon_hex(md, len);
}

core::Result<DtlsCertificate> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return core::Error("could not make a key");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return core::Error("no secure random source");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The peers trust the certificate through the fingerprint in the description only, so its
  // validity need not be short; a day back covers clocks that run behind.
  if (!serial_set || X509_set_version(cert.get(), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tovanel"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return core::Error("could not sign the certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return core::Error("could not write the certificate");
  auto fp = fingerprint_of(cert.get());
  if (!fp) return std::move(fp).error();
  return DtlsCertificate{bio_text(bio.get()), std::move(*fp)};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const DtlsCertificate& process_certificate() {
  static const DtlsCertificate certificate = [] {
    auto made = make_certificate();
    if (!made) {
      // Without a certificate no connection can be made safely; nothing sensible goes on.
      std::fprintf(stderr, "could not make the DTLS certificate: %s\n", made.error().to_string().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return certificate;
}

core::Result<std::string> certificate_fingerprint(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return core::Error("no certificate");
  return fingerprint_of(cert.get());
}

core::Status check_peer_certificate(std::string_view remote_sdp, std::string_view peer_pem) {
  auto presented = certificate_fingerprint(peer_pem);
  if (!presented) return core::Error("the peer presented no readable certificate");
  auto announced = sdp::fingerprints(remote_sdp);
  if (announced.empty()) return core::Error("its session description announces no fingerprint");
  // "sha-256 " and the hex pairs of what the peer presented.
  const std::string_view digest = std::string_view(*presented).substr(8);
  for (const auto& f : announced) {
    if (!equal_ignoring_case(f.algorithm, "sha-256"))
      return core::Error("its session description uses the hash function \"" + f.algorithm + "\"");
    if (!equal_ignoring_case(f.value, digest))
      return core::Error("the certificate's SHA-256 is " + std::string(digest) +
                         ", the description announces " + f.value);
  }
  return {};
}

}  // namespace tovanel::session
