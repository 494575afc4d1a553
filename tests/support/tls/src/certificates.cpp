/*
 * Builds a throwaway set of certificates and keys in a fresh temporary directory for TLS tests. A
 * trusted EC P-256 CA signs four leaves for the host: a plain EC leaf, an RSA leaf, a leaf that
 * also claims CA:TRUE, and a leaf that names the host only in its subject. A second CA that is
 * never written signs an untrusted leaf. Each certificate is written as PEM with its key beside
 * it, any OpenSSL or file failure throws through require, and the destructor deletes the
 * directory.
 */
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "veltaro/test/tls_server.hpp"

namespace veltaro::test {
namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every exit path, including the
// exceptions that require throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns every failed OpenSSL or file step into an exception, so certificate setup aborts the test
// instead of leaving half-written files in use.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
  // One-call keygen for a P-256 key; a null result means generation failed.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

Key make_rsa_key() {
  // For RSA the variadic bit count must be passed as a size_t, hence the cast.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  require(key != nullptr, "RSA key generation");
  return key;
}

// Picks which extensions make_cert adds; only leaf and ca_leaf get a subjectAltName.
enum class Kind {
  ca,           // a CA certificate
  leaf,         // a server certificate for the host
  ca_leaf,      // a server certificate for the host that also says CA:TRUE
  common_name,  // a server certificate naming the host in its subject only
};

// The issuer is set in the context so that authority_key_identifier can copy the signer's subject
// key identifier. X509_add_ext stores its own copy, which is why the built extension is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when no issuer is given.
Cert make_cert(Kind kind, EVP_PKEY* key, const std::string& common_name, const std::string& host,
               X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive, since an ASN.1 INTEGER is signed.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour in the past, so small clock differences don't make it not yet valid, until
  // seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (kind == Kind::ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    const bool ca = kind == Kind::ca_leaf;
    add_ext(cert.get(), signer, NID_basic_constraints,
            ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // digitalSignature for ECDHE, keyEncipherment for a static RSA exchange.
    add_ext(cert.get(), signer, NID_key_usage,
            ca ? "critical,digitalSignature,keyEncipherment,keyCertSign"
               : "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The common_name kind omits the SAN, leaving the host only in the subject CN.
    if (kind != Kind::common_name)
      add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + host).c_str());
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature length, so anything above zero is success.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  // The file is closed before the write result is checked, so a failed write doesn't leak the
  // handle.
  FILE* f = std::fopen(path.c_str(), "w");
  require(f != nullptr, "open certificate file");
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  require(ok, "write certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  require(f != nullptr, "open key file");
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  require(ok, "write key");
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
// buffer.
TestCertificates::TestCertificates(std::string_view host_view) {
  std::string host(host_view);
  std::string templ = (std::filesystem::temp_directory_path() / "veltaro-tls-XXXXXX").string();
  require(mkdtemp(templ.data()) != nullptr, "temporary directory");
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";
  leaf_cert_ = dir_ + "/leaf.pem";
  leaf_key_ = dir_ + "/leaf.key";
  untrusted_cert_ = dir_ + "/untrusted.pem";
  untrusted_key_ = dir_ + "/untrusted.key";
  rsa_leaf_cert_ = dir_ + "/rsa-leaf.pem";
  rsa_leaf_key_ = dir_ + "/rsa-leaf.key";
  ca_leaf_cert_ = dir_ + "/ca-leaf.pem";
  ca_leaf_key_ = dir_ + "/ca-leaf.key";
  common_name_leaf_cert_ = dir_ + "/cn-leaf.pem";
  common_name_leaf_key_ = dir_ + "/cn-leaf.key";

  Key ca_key = make_key();
  // The CA branch of make_cert never reads host, so an empty one is passed.
  Cert ca = make_cert(Kind::ca, ca_key.get(), "Veltaro Test CA", "", nullptr, nullptr);
  write_cert(ca_file_, ca.get());
  // A leaf of the test CA in `file` (the key beside it, ".key" for ".pem").
  auto issue = [&](Kind kind, EVP_PKEY* key, const std::string& file) {
    Cert cert = make_cert(kind, key, host, host, ca.get(), ca_key.get());
    write_cert(file, cert.get());
    write_key(file.substr(0, file.size() - 4) + ".key", key);
  };
  Key leaf_key = make_key();
  issue(Kind::leaf, leaf_key.get(), leaf_cert_);
  Key rsa_key = make_rsa_key();
  issue(Kind::leaf, rsa_key.get(), rsa_leaf_cert_);
  // The CA-claiming and CN-only leaves reuse the EC leaf key, so their key files hold the same key
  // as leaf.key.
  issue(Kind::ca_leaf, leaf_key.get(), ca_leaf_cert_);
  issue(Kind::common_name, leaf_key.get(), common_name_leaf_cert_);

  // This CA's certificate is never written, so a client that trusts only ca.pem cannot build a
  // chain for the untrusted leaf.
  Key other_ca_key = make_key();
  Cert other_ca =
      make_cert(Kind::ca, other_ca_key.get(), "Untrusted Test CA", "", nullptr, nullptr);
  Key other_key = make_key();
  Cert other =
      make_cert(Kind::leaf, other_key.get(), host, host, other_ca.get(), other_ca_key.get());
  write_cert(untrusted_cert_, other.get());
  // Written by hand because issue signs only with the trusted CA.
  write_key(untrusted_key_, other_key.get());
}

// The error_code overload keeps the destructor from throwing if removal fails.
TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace veltaro::test
