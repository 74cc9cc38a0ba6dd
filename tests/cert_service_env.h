// A stand-in certificate service for runs of the program: testserver's
// certificate-service role over HTTPS on loopback, signing with a test CA,
// and the environment entries that point a run in the stage "development"
// at it and make the run trust that CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"

namespace e2e {

class certServiceForRun {
public:
    // answers: scripted answers (testserver/cert_service.h), in order;
    // more: further testserver arguments (an advisory script, say).
    explicit certServiceForRun(const std::vector<std::string>& answers = {}, const std::vector<std::string>& more = {})
        : ca_(testsupport::TestCA::Create()) {
        std::vector<std::string> args = {"--cert-ca-cert", dir_.Write("signer.pem", ca_.CertificatePEM()),
                                         "--cert-ca-key", dir_.Write("signer.key", ca_.KeyPEM())};
        for (const auto& a : answers) {
            args.push_back("--cert-answer");
            args.push_back(a);
        }
        args.insert(args.end(), more.begin(), more.end());
        srv_ = testsupport::TestServer::StartTLS(ca_, dir_, false, args);
        caFile_ = dir_.Write("trusted.pem", ca_.CertificatePEM());
    }

    // The CA that signs the certificates and the service's server certificate.
    const testsupport::TestCA& CA() const { return ca_; }
    std::string URL() const { return srv_->BaseURL() + "/public-api/certs/resolve"; }
    // CERT_RESOLVE_URL and SSL_CERT_FILE for the run.
    std::vector<std::string> Env() const { return {"CERT_RESOLVE_URL=" + URL(), "SSL_CERT_FILE=" + caFile_}; }

    // The certificate requests the service received, oldest first
    // (content_type, user_agent, common_name, public_key).
    std::vector<nlohmann::json> CertRequests() const {
        return testsupport::GetJSONLines(srv_->BaseURL() + "/_test/cert-requests", caFile_);
    }
    // Every request the server logged (method, path, remotePort, headers).
    std::vector<nlohmann::json> Logged() const {
        return testsupport::GetJSONLines(srv_->BaseURL() + "/_test/requests", caFile_);
    }

private:
    testsupport::TempDir dir_;
    testsupport::TestCA ca_;
    std::unique_ptr<testsupport::TestServer> srv_;
    std::string caFile_;
};

}  // namespace e2e
