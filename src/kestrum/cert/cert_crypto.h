// Key material of the client certificate: RSA keys, certificate requests,
// X.509 certificates, and the check of a key and certificate pair against the
// expected common name and the clock.
//
// Keys are written as PKCS #1 in a PEM block "RSA PRIVATE KEY"; a key is read
// from the first PEM block of a text, either "RSA PRIVATE KEY" (PKCS #1) or
// "PRIVATE KEY" (PKCS #8 holding an RSA key). Every function is safe to call
// from any thread; loadCertificate writes its verdict's reasons to the
// process-wide line logger.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kestrum/cert/client_certificate.h"
#include "platform/errors.h"
#include "platform/openssl_handles.h"
#include "platform/time.h"

namespace kestrum {

// A parsed RSA private key (an OpenSSL key object that holds the key pair).
using rsaPrivateKey = platform::openssl::Key;
// A parsed X.509 certificate.
using x509Certificate = platform::openssl::Certificate;

// The verdict of loadCertificate.
enum certificateState {
    certificateInvalid = 0,
    certificateValid = 1,
    certificateExpiringSoon = 2,
    certificateNotYetValid = 3,
    certificateExpired = 4,
};

// A certificate with at least this much validity left is certificateValid,
// with less certificateExpiringSoon.
inline constexpr std::chrono::hours certificateRenewalWindow{720};

// A new 4096-bit RSA key from the system's secure random source, as a PEM
// block "RSA PRIVATE KEY" (PKCS #1, no headers).
platform::Result<std::string> generateKey();

// The RSA key of the first PEM block of keyPEM. Errors: "geen sleutel
// gevonden" (no block, or no content), "PKCS#8-sleutel is geen RSA-sleutel",
// "niet-ondersteund privésleutelformaat %q" (another block type), or the
// parser's own error.
platform::Result<rsaPrivateKey> parsePrivateKey(std::string_view keyPEM);

// The certificate of the first PEM block of certPEM, whatever its type;
// "geen certificaat gevonden" when there is no block with content.
platform::Result<x509Certificate> parseCertificate(std::string_view certPEM);

// A PKCS #10 request signed by the key, with a subject of only the common
// name, as a PEM block "CERTIFICATE REQUEST". A key that does not parse gives
// "ongeldige sleutel (%s)".
platform::Result<std::string> createCSR(std::string_view commonName, std::string_view keyPEM);

// The standard key-pair loader: every "CERTIFICATE" block of certPEM as the
// chain, the first private key block of keyPEM as the key; fails when either
// is missing or unreadable, when the key does not belong to the first
// certificate, or when the TLS layer would not take the whole chain with the
// key (the error then names the certificate and its PEM block).
platform::Result<TLSClientCertificate> x509KeyPair(std::string_view certPEM, std::string_view keyPEM);

struct loadedCertificate {
    // Set only with certificateValid and certificateExpiringSoon.
    TLSClientCertificate certificate;
    certificateState state = certificateInvalid;
};

// Checks the pair against the expected common name (without regard to case)
// and now; logs why a check fails.
loadedCertificate loadCertificate(std::string_view keyPEM, std::string_view certPEM,
                                  std::string_view expectedCommonName, const platform::Time& now);

// "2006-01-02 15:04:05 MST" in the machine's local time zone.
std::string formatCertificateTime(const platform::Time& t);

// The end of validity of the first certificate of certPEM, in UTC; the zero
// instant (0001-01-01 00:00 UTC) when it does not parse.
platform::Time certificateExpiry(std::string_view certPEM);

}  // namespace kestrum
