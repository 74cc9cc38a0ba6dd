// Enrolment and renewal of the client certificate, once per start.
//
// InitCerts makes sure the certificate store in the working directory holds a
// usable certificate for this installation: it fetches again a certificate
// whose file is missing, enrols a new key when there is no usable
// certificate, and asks for a new certificate when less than
// certificateRenewalWindow of validity is left. Every outcome is logged (in
// Dutch) to the process-wide line logger; a stop carries no message of its
// own. Runs on the start-up thread before the data-server client makes its
// first request.
#pragma once

#include <functional>
#include <string>

#include "kestrum/cert/cert_resolver.h"
#include "kestrum/cert/cert_store.h"
#include "platform/time.h"

namespace kestrum {

struct KestrumConfig;

// The enrolment context of one start.
struct certUtil {
    std::string storeDir;  // holds the store's "ssl" directory
    CertificateResolver* resolver = nullptr;
    std::function<platform::Time()> nowFunc;
    std::string connector, customerCode, certId;

    // certificateCommonName of connector, customer code and identifier.
    std::string commonName() const;
    // The certificate to present, or stop (start-up then ends with status 1
    // and prints nothing more).
    certificateResult initCerts();
};

// initCerts in the working directory with the system clock; of the
// configuration only CertConnector, CustomerCode and CertId are read.
certificateResult InitCerts(CertificateResolver& resolver, const KestrumConfig& config);

// The handler start-up installs in the data-server client for a certificate
// the server rejects: removes the active certificate file (the key stays, so
// the next start first asks the service again for that key's certificate)
// and logs the outcome. Stops nothing; runs on the thread of the request that
// saw the rejection, at most once per installed certificate.
struct removeRejectedCertificate {
    certificatePaths paths;
    void operator()() const;
};

}  // namespace kestrum
