#include "tools/devbackend/api/test_ca.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace devbackend {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set because "hash" reads the subject's key and "keyid:always"
  // reads the issuer's subject key identifier; for the self-signed CA these are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "bad extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
             bool is_ca) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago to seven days ahead, so a client whose clock lags slightly still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Playnook devbackend"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer makes the certificate self-signed: the issuer name and extension context come
  // from the certificate itself, and issuer_key must then be the subject's own key.
  X509* issuer_cert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (is_ca) {
    AddExtension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  }
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

void WritePem(const std::filesystem::path& path, mode_t mode,
              const std::function<int(BIO*)>& write) {
  // O_NOFOLLOW refuses a symlink at the final path component, O_TRUNC overwrites an existing file,
  // and mode applies only when the file is newly created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  Check(fd >= 0, "cannot create certificate file");
  // BIO_CLOSE hands the descriptor to the BIO, so it is closed when the BIO is freed, including
  // when a later Check throws.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_fd(fd, BIO_CLOSE));
  Check(bio != nullptr, "BIO_new_fd failed");
  Check(write(bio.get()) == 1, "PEM write failed");
  Check(BIO_flush(bio.get()) == 1, "PEM flush failed");
}

}  // namespace

TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Pkey ca_key = NewKey();
  // The CA comes first because the server certificate is signed with its certificate and key.
  Cert ca = NewCert(ca_key.get(), "Playnook test CA", nullptr, ca_key.get(), true);
  Pkey server_key = NewKey();
  Cert server = NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(out.ca_file, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  WritePem(out.cert_file, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  WritePem(out.key_file, 0600, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace devbackend
