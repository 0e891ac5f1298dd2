/*
 * Builds a throwaway certificate authority with OpenSSL: a P-256 key and a self-signed CA
 * certificate, kept as PEM in memory and in a temporary file that the destructor removes. Issue
 * makes a fresh key and leaf certificate on each call, signed with the CA key, carrying each name
 * as a DNS or IP subject alternative name. OpenSSL failures caught by Check throw
 * std::runtime_error.
 */
#include "tests/support/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vesperil::testing {
namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter, so each handle is freed on every
// path, including when Check throws.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// `issuer` may be `cert` itself, for the self-signed CA.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // No config database is used, so values must be complete extension strings; issuer and subject
  // are set so "hash" and "keyid:always" can compute their key identifiers.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "certificate extension");
  // X509_add_ext adds a copy, so the local extension is freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, unsigned; issued by `issuer`, or by
// itself when `issuer` is null.
Cert NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  Bignum serial(BN_new());
  // A fresh random 64-bit serial for each certificate.
  Check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  // Valid from one hour before now to 24 hours after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  // Returned unsigned; callers add extensions first and sign last, since the signature covers
  // them.
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) { Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

std::string ToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  // The memory BIO owns the data, so it is copied into the string before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Written unencrypted, with no cipher and no passphrase.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool IsIpLiteral(const std::string& name) {
  // 16 bytes holds either address family; only the parse result is used.
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string WriteTempFile(const std::string& contents) {
  const char* dir = std::getenv("TMPDIR");
  // TMPDIR is used when set and non-empty, else /tmp; mkstemps replaces the six X's and keeps the
  // 4-character ".pem" suffix.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vesperil-test-ca-XXXXXX.pem";
  int fd = mkstemps(path.data(), 4);
  Check(fd >= 0, "creating the CA file");
  bool written =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  // Checked after closing, so the descriptor is closed on failure too.
  Check(written, "writing the CA file");
  return path;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
  std::string file;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCertificate(impl_->key.get(), "vesperil test CA", nullptr);
  X509* cert = impl_->cert.get();
  // CA:TRUE with keyCertSign lets issued leaf certificates chain to this one; its subject key
  // identifier is what each leaf's authority key identifier refers to.
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Sign(cert, impl_->key.get());
  impl_->pem = ToPem(cert);
  impl_->file = WriteTempFile(impl_->pem);
}

// Only the file needs removing here; keys and certificates are freed by their deleters.
TestCa::~TestCa() { std::remove(impl_->file.c_str()); }

const std::string& TestCa::ca_pem() const { return impl_->pem; }
const std::string& TestCa::ca_file() const { return impl_->file; }

TestCa::Issued TestCa::Issue(const std::vector<std::string>& names) const {
  Key key = NewKey();
  // The first name also becomes the common name, or "server" when none is given.
  Cert cert = NewCertificate(key.get(), names.empty() ? "server" : names.front().c_str(),
                             impl_->cert.get());
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  X509* issuer = impl_->cert.get();
  AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // With no names the certificate carries no subject alternative names at all.
  if (!alt_names.empty()) AddExtension(cert.get(), issuer, NID_subject_alt_name, alt_names);
  // Signed with the CA key, not the leaf key, so it verifies against ca_pem().
  Sign(cert.get(), impl_->key.get());
  // Returns the certificate and its private key as PEM; the in-memory key and certificate are
  // freed on return.
  return {ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace vesperil::testing
