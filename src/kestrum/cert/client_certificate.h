// The TLS client certificate that the data-server client presents.
//
// A plain pair of PEM texts, built only by x509KeyPair (cert_crypto.h), which
// has checked that the key belongs to the first certificate of the chain and
// that the TLS layer takes every certificate of the chain with the key. The
// texts are in the form a TLS library loads from memory (for libcurl:
// CURLOPT_SSLCERT_BLOB with type "PEM" and CURLOPT_SSLKEY_BLOB with type
// "PEM"). Header-only and free of OpenSSL so that the HTTP client can hold one
// without linking the certificate code.
//
// The private key is a secret: never log or show privateKeyPEM.
#pragma once

#include <string>

namespace kestrum {

struct TLSClientCertificate {
    // Every "CERTIFICATE" block of the certificate file, in file order
    // (leaf first, as the certificate service issued it), each re-encoded as
    // a PEM block without headers. Empty when there is no certificate.
    std::string certificateChainPEM;
    // The private key block of the key file, re-encoded as a PEM block
    // without headers under its own block type ("RSA PRIVATE KEY" or
    // "PRIVATE KEY").
    std::string privateKeyPEM;

    // A certificate with no DER certificate in it is empty.
    bool empty() const { return certificateChainPEM.empty(); }
};

}  // namespace kestrum
