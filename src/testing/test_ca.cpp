/*
 * Creates a certificate authority in memory with OpenSSL and issues leaf certificates from it, all
 * as PEM strings. Create makes a P-256 key and a self-signed CA certificate valid for 3650 days.
 * Each issue call parses the stored CA PEMs back into OpenSSL objects, makes a new key and a
 * certificate with leaf extensions, and signs it with the CA key. ScopedEnv records a variable's
 * previous value when constructed and restores or removes it when destroyed.
 */
#include "testing/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/openssl_handles.h"

namespace testsupport {

namespace {

namespace openssl = platform::openssl;

openssl::Key newKey() {
    openssl::Key k(EVP_EC_gen("P-256"));
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
}

// Writes the key as unencrypted PEM to a memory BIO; data points into the BIO's buffer, so it is
// copied into the string before the BIO is freed.
std::string keyPEM(EVP_PKEY* k) {
    openssl::Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, n);
}

std::string certPEM(X509* c) {
    openssl::Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, n);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Binds subject and issuer into the context, which lets values such as "hash" and "keyid" be
    // computed from their keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    openssl::Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext.get(), -1);
}

openssl::Certificate newCert(EVP_PKEY* key, const std::string& cn, int days) {
    openssl::Certificate c(X509_new());
    // Version numbers count from zero, so 2 marks an X.509 v3 certificate, which extensions need.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Sixteen random bytes with the top bit cleared, so the serial encodes as a positive integer.
    serial[0] &= 0x7f;
    openssl::BigNumber bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get()));
    // With days >= 0 the certificate is valid from one hour ago. With negative days it has already
    // expired: days -1 gives notBefore two days ago and notAfter one day ago.
    if (days >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(days) * 86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(days - 1) * 86400);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(days) * 86400);
    }
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

// The handle holds null when the PEM does not parse.
openssl::Key readKey(const std::string& pem) {
    openssl::Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return openssl::Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

openssl::Certificate readCert(const std::string& pem) {
    openssl::Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return openssl::Certificate(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TestCA TestCA::Create(const std::string& commonName) {
    TestCA ca;
    openssl::Key key = newKey();
    openssl::Certificate c = newCert(key.get(), commonName, 3650);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
    addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
    X509_sign(c.get(), key.get(), EVP_sha256());
    ca.ca_ = KeyPair{certPEM(c.get()), keyPEM(key.get())};
    return ca;
}

KeyPair TestCA::issue(const std::string& commonName, bool server, int days) const {
    // The CA key and certificate are parsed from PEM again on each call; only the PEM strings are
    // stored.
    openssl::Key caKey = readKey(ca_.KeyPEM);
    openssl::Certificate caCert = readCert(ca_.CertificatePEM);
    openssl::Key key = newKey();
    openssl::Certificate c = newCert(key.get(), commonName, days);
    X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
    addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c.get(), caCert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    addExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid");
    if (server) addExt(c.get(), caCert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    X509_sign(c.get(), caKey.get(), EVP_sha256());
    return KeyPair{certPEM(c.get()), keyPEM(key.get())};
}

// Server certificates are always issued for localhost and are valid for 30 days.
KeyPair TestCA::IssueServer() const { return issue("localhost", true, 30); }

KeyPair TestCA::IssueClient(const std::string& commonName, int days) const {
    return issue(commonName, false, days);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The previous value is saved only if the variable existed, so the destructor can tell
    // restoring from removing.
    if (const char* v = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = v;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = v;
    }
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace testsupport
