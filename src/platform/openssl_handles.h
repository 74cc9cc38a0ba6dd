// Owners of OpenSSL objects and of memory that OpenSSL allocated (see
// platform/c_handle.h). Header only: a library that includes it links
// OpenSSL itself.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

#include "platform/c_handle.h"

namespace platform::openssl {

using Bio = CHandle<BIO, BIO_free>;
using BigNumber = CHandle<BIGNUM, BN_free>;
using Certificate = CHandle<X509, X509_free>;
using CertificateRequest = CHandle<X509_REQ, X509_REQ_free>;
using EncoderContext = CHandle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using Extension = CHandle<X509_EXTENSION, X509_EXTENSION_free>;
using Key = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Name = CHandle<X509_NAME, X509_NAME_free>;
using PKCS8KeyInfo = CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using SSLContext = CHandle<SSL_CTX, SSL_CTX_free>;

// The RSA structure itself is deprecated in OpenSSL 3, but reading a key
// strictly as PKCS #1 still goes through it.
struct FreeRSA {
    void operator()(RSA* p) const noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        RSA_free(p);
#pragma GCC diagnostic pop
    }
};
using RSAKey = std::unique_ptr<RSA, FreeRSA>;

// Memory that OpenSSL allocated for the caller (OPENSSL_free).
struct FreeMemory {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using Memory = std::unique_ptr<T, FreeMemory>;

// Memory that held secret bytes: cleared before it is freed
// (OPENSSL_clear_free), so the deleter carries the length.
struct ClearAndFreeMemory {
    size_t size = 0;
    void operator()(void* p) const noexcept { OPENSSL_clear_free(p, size); }
};
template <class T>
using SecretMemory = std::unique_ptr<T, ClearAndFreeMemory>;

}  // namespace platform::openssl
