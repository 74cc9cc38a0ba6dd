#include "testing/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
}

std::string keyPEM(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
}

std::string certPEM(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, int days) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    if (days >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(days) * 86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(days - 1) * 86400);
        X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(days) * 86400);
    }
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

EVP_PKEY* readKey(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

X509* readCert(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

}  // namespace

TestCA TestCA::Create(const std::string& commonName) {
    TestCA ca;
    EVP_PKEY* key = newKey();
    X509* c = newCert(key, commonName, 3650);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c, c, NID_subject_key_identifier, "hash");
    X509_sign(c, key, EVP_sha256());
    ca.ca_ = KeyPair{certPEM(c), keyPEM(key)};
    X509_free(c);
    EVP_PKEY_free(key);
    return ca;
}

KeyPair TestCA::issue(const std::string& commonName, bool server, int days) const {
    EVP_PKEY* caKey = readKey(ca_.KeyPEM);
    X509* caCert = readCert(ca_.CertificatePEM);
    EVP_PKEY* key = newKey();
    X509* c = newCert(key, commonName, days);
    X509_set_issuer_name(c, X509_get_subject_name(caCert));
    addExt(c, caCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, caCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c, caCert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    addExt(c, caCert, NID_authority_key_identifier, "keyid");
    if (server) addExt(c, caCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    X509_sign(c, caKey, EVP_sha256());
    KeyPair out{certPEM(c), keyPEM(key)};
    X509_free(c);
    EVP_PKEY_free(key);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return out;
}

KeyPair TestCA::IssueServer() const { return issue("localhost", true, 30); }

KeyPair TestCA::IssueClient(const std::string& commonName, int days) const {
    return issue(commonName, false, days);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrum-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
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
