// The certificate service's answer: its JSON body decoded, and the
// certificate it carries read the way enrolment reads it (alone, for its
// expiry, and paired with a key of this process).
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrum/cert/cert_crypto.h"
#include "kestrum/cert/cert_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string key = kestrum::generateKey().value();
    std::string body(reinterpret_cast<const char*>(data), size);
    kestrum::ResolveCertificateResponse answer;
    if (platform::Error err = kestrum::decodeResolveCertificateResponse(body, answer)) {
        (void)err.Message();
        return 0;
    }
    if (answer.Certificate.empty()) return 0;
    auto cert = kestrum::parseCertificate(answer.Certificate);
    if (!cert.ok()) (void)cert.error().Message();
    (void)kestrum::certificateExpiry(answer.Certificate);
    auto pair = kestrum::x509KeyPair(answer.Certificate, key);
    if (!pair.ok()) (void)pair.error().Message();
    return 0;
}
