// Test-only: testserver's certificate-service role over HTTPS on loopback,
// signing with a test CA that the process trusts through SSL_CERT_FILE for
// the fixture's lifetime. Included by *_test.cpp files only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/openssl_handles.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"

namespace kestrum::testsupport {

class certServiceFixture {
public:
    // answers: scripted answers (see testserver/cert_service.h), in order.
    explicit certServiceFixture(const std::vector<std::string>& answers = {})
        : ca_(::testsupport::TestCA::Create()),
          trust_(std::make_unique<::testsupport::ScopedEnv>("SSL_CERT_FILE", dir_.Write("ca.pem", ca_.CertificatePEM()))) {
        std::vector<std::string> args = {"--cert-ca-cert", dir_.Write("signer.pem", ca_.CertificatePEM()),
                                         "--cert-ca-key", dir_.Write("signer.key", ca_.KeyPEM())};
        for (const auto& a : answers) {
            args.push_back("--cert-answer");
            args.push_back(a);
        }
        srv_ = ::testsupport::TestServer::StartTLS(ca_, dir_, false, args);
    }

    std::string url() const { return srv_->BaseURL() + "/public-api/certs/resolve"; }
    const ::testsupport::TestServer& server() const { return *srv_; }

    // The requests the service received, oldest first.
    std::vector<nlohmann::json> requests() const { return getLines("/_test/cert-requests"); }
    // Every request the server logged, with its headers.
    std::vector<nlohmann::json> logged() const { return getLines("/_test/requests"); }

private:
    std::vector<nlohmann::json> getLines(const std::string& path) const {
        return ::testsupport::GetJSONLines(srv_->BaseURL() + path);
    }

    ::testsupport::TempDir dir_;
    ::testsupport::TestCA ca_;
    std::unique_ptr<::testsupport::ScopedEnv> trust_;
    std::unique_ptr<::testsupport::TestServer> srv_;
};

// SHA-256 of the DER public key of a PEM private key, hex (as the service
// lists it).
inline std::string publicKeyHash(const std::string& keyPEM) {
    platform::openssl::Bio bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    platform::openssl::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key == nullptr) return "";
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    platform::openssl::Memory<unsigned char> owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < dlen; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace kestrum::testsupport
