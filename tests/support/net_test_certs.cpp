/*
 * Builds a two-level PKI with OpenSSL at run time: a self-signed CA and a server certificate that
 * the CA signs, each on its own P-256 key, returned as PEM text. OpenSSL handles are held in
 * unique_ptr with the Free deleter, so a throw frees them. Every failing OpenSSL call throws
 * through Check, and MakeTestPki turns that into one gtest failure plus empty strings.
 */
#include "support/net_test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vantro::testing {
namespace {

// Overloads are chosen by pointer type, so one deleter type serves all four handle aliases.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Extension = std::unique_ptr<X509_EXTENSION, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

Key NewKey() {
  // Generates an EC key on the NIST P-256 curve.
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both the issuer and the subject are set so that extensions such as the authority key
  // identifier can read the issuer's key. For the CA, both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The value is OpenSSL's config syntax, for example "critical,CA:TRUE".
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

Cert NewCert(EVP_PKEY* subject_key, const std::string& common_name) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the 128-bit serial positive when it is encoded as an ASN.1 integer.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  BN_free(bn);
  // The validity window runs from 3600 s before now to 86400 s after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  Check(X509_set_pubkey(cert.get(), subject_key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // The certificate comes back without an issuer, extensions or signature; the caller adds these
  // and signs it.
  return cert;
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Memory BIO data is not NUL-terminated, so the returned length bounds the copy.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key PEM is unencrypted.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TestPki Make(const std::vector<std::string>& dns_names,
             const std::vector<std::string>& ip_addresses) {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "vantro test CA (test use only)");
  // Self-signed: the issuer name is the CA's own subject.
  Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's "keyid:always" authority key identifier needs this subject key
  // identifier on the CA.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes after every extension, because the signature covers them.
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "vantro test server");
  Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // When both lists are empty, the certificate carries no subject alternative name extension.
  if (!san.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, san);
  Check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  // The CA key is not returned, so nothing else can be signed by this CA.
  return TestPki{CertPem(ca.get()), CertPem(server.get()), KeyPem(server_key.get())};
}

}  // namespace

TestPki MakeTestPki(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) {
  try {
    return Make(dns_names, ip_addresses);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    // The value-initialised TestPki has three empty strings.
    return {};
  }
}

}  // namespace vantro::testing
