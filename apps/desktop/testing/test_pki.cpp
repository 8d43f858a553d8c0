/*
 * Builds X.509 certificates with OpenSSL and hands them out as PEM text. The authority signs
 * itself once in its constructor, keeps its certificate and key as PEM, and writes the certificate
 * to a temporary file. Each issue call parses that PEM again, makes a fresh P-256 key and signs a
 * server certificate for it, so issuing leaves the authority unchanged. OpenSSL objects are held
 * by owning pointers, so an exception from a failed check releases them.
 */
#include "test_pki.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvel::testing {

namespace {

// One overload per OpenSSL type lets a single deleter serve them all through Owned.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values are worked out from these two certificates, so the subject's
  // public key must already be set, and the issuer must already carry its own key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the existing
  // extensions.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Random serials, so the certificates of one authority never share one.
void set_serial(X509* cert) {
  unsigned char bytes[8];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "serial");
  // Leaves 63 random bits: with the top bit set, the DER form would need an extra zero byte to
  // stay positive.
  bytes[0] &= 0x7F;
  Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  check(bn != nullptr, "serial");
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

Owned<X509> new_cert(EVP_PKEY* key, const std::string& common_name) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  set_serial(cert.get());
  // Valid from an hour ago, so a clock that runs slightly behind still accepts it, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string read_bio(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own memory, so the bytes are copied out before the caller frees it.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return read_bio(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return read_bio(bio.get());
}

Owned<X509> cert_from_pem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "read certificate");
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

Owned<EVP_PKEY> key_from_pem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "read key");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

ServerCert sign_server(const std::string& ca_pem, const std::string& ca_key_pem,
                       const std::string& common_name, const std::string& subject_alt_names) {
  auto ca = cert_from_pem(ca_pem);
  auto ca_key = key_from_pem(ca_key_pem);
  auto key = new_key();
  auto leaf = new_cert(key.get(), common_name);
  // Chain building matches this name against the authority's subject, so the two must be equal.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!subject_alt_names.empty()) {
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, subject_alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above; X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
  return {pem_of(leaf.get()) + ca_pem, pem_of(key.get())};
}

}  // namespace

TestAuthority::TestAuthority() {
  auto key = new_key();
  auto ca = new_cert(key.get(), "Quorvel Test Authority");
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), key.get(), EVP_sha256()) > 0, "sign authority");
  ca_pem_ = pem_of(ca.get());
  ca_key_pem_ = pem_of(key.get());

  std::string path = (std::filesystem::temp_directory_path() / "quorvel-test-ca-XXXXXX").string();
  // mkstemp creates the file and fills in its unique name; the descriptor is closed at once and
  // the stream below reopens the file by path.
  const int fd = ::mkstemp(path.data());
  check(fd >= 0, "temporary file");
  ::close(fd);
  ca_file_ = path;
  std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
  out << ca_pem_;
  out.close();
  // Checked after close, so an error while flushing the last bytes is caught too.
  check(static_cast<bool>(out), "write temporary file");
}

TestAuthority::~TestAuthority() {
  std::error_code ignored;
  std::filesystem::remove(ca_file_, ignored);
}

ServerCert TestAuthority::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  return sign_server(ca_pem_, ca_key_pem_, dns_names.empty() ? "test server" : dns_names.front(),
                     san);
}

ServerCert TestAuthority::issue(const std::string& subject_alt_names) const {
  return sign_server(ca_pem_, ca_key_pem_, "test server", subject_alt_names);
}

TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
  const TestAuthority authority;
  auto server = authority.issue(dns_names, ip_addresses);
  // The PEM texts are copied or moved out, so they outlive the local authority, whose temporary
  // file is gone on return.
  return {authority.ca_pem(), std::move(server.chain_pem), std::move(server.key_pem)};
}

}  // namespace quorvel::testing
