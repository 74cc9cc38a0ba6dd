// Test-only helpers for the certificate code: keys made at test time, a small
// certificate authority that issues certificates with chosen names and
// validity, and small file helpers.
// Included by *_test.cpp files only; nothing of the program uses it.
#pragma once

#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

// The certificate tests work on their files with std::filesystem.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/openssl_handles.h"
#include "platform/time.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace kestrum::testsupport {

// The shared test pieces, by the names the certificate tests use.
using ::testsupport::LogCapture;
using ::testsupport::ReadFile;
using ::testsupport::TempDir;

inline std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// A key pair with its PEM forms.
struct testKey {
    std::shared_ptr<EVP_PKEY> pkey;
    std::string pkcs1PEM;  // "RSA PRIVATE KEY" / "EC PRIVATE KEY"
    std::string pkcs8PEM;  // "PRIVATE KEY"
};

inline std::string encodeKey(EVP_PKEY* k, const char* structure) {
    platform::openssl::EncoderContext ctx(
        OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr));
    check(ctx != nullptr, "encoder");
    unsigned char* data = nullptr;
    size_t len = 0;
    check(OSSL_ENCODER_to_data(ctx.get(), &data, &len) == 1, "encode key");
    platform::openssl::Memory<unsigned char> encoded(data);
    return std::string(reinterpret_cast<char*>(data), len);
}

inline testKey wrapKey(EVP_PKEY* k) {
    check(k != nullptr, "key generation");
    testKey key;
    key.pkey = platform::openssl::Key(k);
    key.pkcs1PEM = encodeKey(k, "type-specific");
    key.pkcs8PEM = encodeKey(k, "PrivateKeyInfo");
    return key;
}

// A fresh 2048-bit RSA key (smaller than the program's keys, for speed).
inline testKey newRSAKey() { return wrapKey(EVP_RSA_gen(2048)); }

// A fresh P-256 key.
inline testKey newECKey() { return wrapKey(EVP_EC_gen("P-256")); }

// One of a few RSA keys made once per test process.
inline const testKey& rsaKey(int i) {
    static std::vector<testKey> keys = [] {
        std::vector<testKey> k;
        for (int j = 0; j < 3; ++j) k.push_back(newRSAKey());
        return k;
    }();
    return keys.at(static_cast<size_t>(i));
}

inline std::string certPEM(X509* x) {
    platform::openssl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    return bioText(bio.get());
}

// A certificate authority with its own self-signed certificate.
class testCA {
public:
    testCA() : key_(newRSAKey()) {
        cert_ = build(key_.pkey.get(), "Kestrum Test CA", platform::Time::Unix(946684800),
                      platform::Time::Unix(4102444800), true);
    }

    std::string certificatePEM() const { return certPEM(cert_.get()); }

    // A certificate for the public key of subjectKey, with the given common
    // name (none when empty) and validity, signed by this CA.
    std::string issue(EVP_PKEY* subjectKey, const std::string& commonName, const platform::Time& notBefore,
                      const platform::Time& notAfter) const {
        platform::openssl::Certificate x = build(subjectKey, commonName, notBefore, notAfter, false);
        return certPEM(x.get());
    }

private:
    platform::openssl::Certificate build(EVP_PKEY* subjectKey, const std::string& commonName,
                                         const platform::Time& notBefore, const platform::Time& notAfter,
                                         bool selfSigned) const {
        platform::openssl::Certificate x(X509_new());
        static long serial = 1;
        X509_set_version(x.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
        check(ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(notBefore.UnixSeconds())) != nullptr,
              "notBefore");
        check(ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(notAfter.UnixSeconds())) != nullptr,
              "notAfter");
        X509_NAME* name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrum Tests"),
                                   -1, -1, 0);
        if (!commonName.empty()) {
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        }
        X509_set_issuer_name(x.get(), selfSigned ? name : X509_get_subject_name(cert_.get()));
        X509_set_pubkey(x.get(), subjectKey);
        check(X509_sign(x.get(), selfSigned ? subjectKey : key_.pkey.get(), EVP_sha256()) > 0, "sign");
        return x;
    }

    testKey key_;
    platform::openssl::Certificate cert_;
};

inline void writeFileText(const std::string& path, const std::string& text) { ::testsupport::WriteFile(path, text); }

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned permissions(const std::string& path) {
    struct stat st {};
    check(::stat(path.c_str(), &st) == 0, "stat");
    return st.st_mode & 07777;
}

}  // namespace kestrum::testsupport
