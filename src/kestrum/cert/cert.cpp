/*
 * Decides at start-up which TLS client certificate the process uses, and whether the start must
 * halt. initCerts clears leftover temporaries, loads the active key and certificate files, and
 * tries to recover a missing certificate for an existing key through resolveActiveCertificate. It
 * then judges the pair against the injected clock. A valid pair is used as it is; a pair near
 * expiry, or no usable pair at all, goes to resolvePendingCertificate, which sends a CSR built
 * from a pending key and acts on the answer's response code. InitCerts builds the certUtil from
 * the configuration, with the working directory as the store and the system clock.
 */
#include "kestrum/cert/cert.h"

#include "kestrum/cert/cert_crypto.h"
#include "kestrum/config/certificate_identifier.h"
#include "kestrum/config/config_parser.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrum {

using namespace platform;

namespace {

// The result for every path that halts: an empty certificate with the flag set to true.
certificateResult stopped() { return {TLSClientCertificate{}, true}; }

}  // namespace

// Built from connector, customerCode and certId; it also names the store's files through
// certificateStorePaths.
std::string certUtil::commonName() const { return certificateCommonName(connector, customerCode, certId); }

certificateResult certUtil::initCerts() {
    const certificatePaths paths = certificateStorePaths(storeDir, commonName());
    // A crash during an earlier write can have left a copy of a key beside
    // the store's files; it goes before anything reads the store.
    removeLeftoverTemporaries(paths);

    activeCertificateFiles files = loadActiveCertificateFiles(paths);
    // A failed read halts here rather than going on to an enrolment.
    if (files.failed) return stopped();

    // A key whose certificate file is gone: ask for that key's certificate
    // first; when the key had to go, enrol anew.
    if (files.key && !files.cert) {
        // There are three outcomes: stop halts, a PEM fills the missing file, and neither (the key
        // has been dropped) clears files.key so that the start falls through to a new enrolment.
        activeCertificateResult refetched = resolver->resolveActiveCertificate(paths, *files.key);
        if (refetched.stop) return stopped();
        if (refetched.certificatePEM) {
            files.cert = std::move(refetched.certificatePEM);
        } else {
            files.key.reset();
        }
    }

    if (files.key && files.cert) {
        // nowFunc is called once here, so a single instant decides the state.
        loadedCertificate loaded = loadCertificate(*files.key, *files.cert, paths.commonName, nowFunc());
        switch (loaded.state) {
        case certificateValid:
            return {std::move(loaded.certificate), false};
        case certificateExpiringSoon:
            log::Printf(
                "Geldigheid van het certificaat verloopt binnenkort: %s er wordt een verzoek voor een nieuw "
                "certificaat ingediend.",
                certificateExpiry(*files.cert).FormatDate());
            // The certificate in use is passed as current, so a renewal that cannot finish yet
            // keeps running with it, because fallBack's flag is then false.
            return resolver->resolvePendingCertificate(paths, loaded.certificate, nowFunc);
        case certificateNotYetValid:
            // Most likely the machine's clock: leave both files alone.
            return stopped();
        case certificateInvalid:
        case certificateExpired:
            // Both files go, and the start falls through to an enrolment; if they cannot be
            // removed, the start halts instead.
            if (!removeActiveCertificateAndKey(paths)) return stopped();
            break;
        }
    }

    // No usable pair (a certificate file without its key stays until a
    // promotion replaces it).
    return resolver->resolvePendingCertificate(paths, TLSClientCertificate{}, nowFunc);
}

certificateResult CertificateResolver::resolvePendingCertificate(const certificatePaths& paths,
                                                                 const TLSClientCertificate& current,
                                                                 const std::function<Time()>& now) {
    // A renewal goes on with the certificate in use; an enrolment stops.
    const certificateResult fallBack{current, current.empty()};

    log::Print("Kestrum probeert een nieuw certificaat op te halen.");
    // Local failures (pending key, CSR) halt even during a renewal. A failed exchange with the
    // service falls back instead.
    pendingKeyResult pending = loadOrGeneratePendingKey(paths.pendingKeyFile);
    if (pending.err) {
        log::Printf("Fout bij het initialiseren van de pending sleutel: %s", pending.err);
        return stopped();
    }
    auto csr = createCSR(paths.commonName, pending.keyPEM);
    if (!csr.ok()) {
        log::Printf("Kan certificaataanvraag niet versturen: %s.", csr.error());
        return stopped();
    }
    auto resp = resolve(*csr);
    if (!resp.ok()) {
        log::Printf("Kan certificaataanvraag niet versturen: %s.", resp.error());
        return fallBack;
    }

    const ResolveCertificateResponse& r = *resp;
    if (r.ResponseCode == serverError || r.ResponseCode == certAwaiting) {
        // The pending key stays for the next start.
        log::Printf("%s", r.Message);
        return fallBack;
    }
    if (r.ResponseCode == certIncluded) {
        // now() is read at promotion time, not at the start of the call.
        return promoteResolvedCertificate(paths, pending.keyPEM, r.Certificate, now());
    }
    if (r.ResponseCode == badCSR) {
        log::Printf("%s", r.Message);
        // The rejected pending key is removed, so the next start generates a fresh one.
        removePendingKeys(paths.pendingKeyFile);
        return stopped();
    }
    log::Printf("Onverwacht antwoord bij certificaat ophalen: status %d, code %s, message %s.", r.StatusCode,
                r.ResponseCode, r.Message);
    return fallBack;
}

activeCertificateResult CertificateResolver::resolveActiveCertificate(const certificatePaths& paths,
                                                                      const std::string& activeKeyPEM) {
    // Without the key the start goes on to an enrolment, unless the key
    // cannot be removed.
    auto dropKey = [&]() -> activeCertificateResult { return {std::nullopt, !removeActiveKey(paths.activeKeyFile)}; };
    const activeCertificateResult stop{std::nullopt, true};

    log::Print(
        "Actief certificaat ontbreekt. Kestrum probeert het eerder uitgegeven certificaat opnieuw op te halen voor "
        "de bestaande actieve sleutel.");
    auto csr = createCSR(paths.commonName, activeKeyPEM);
    if (!csr.ok()) {
        log::Printf(
            "Kan geen certificaataanvraag aanmaken voor de bestaande actieve sleutel, de sleutel wordt verwijderd: %s.",
            csr.error());
        return dropKey();
    }
    // A failed request halts and leaves the key in place, so the next start can try the recovery
    // again.
    auto resp = resolve(*csr);
    if (!resp.ok()) {
        log::Printf("Verzoek voor het certificaataanvraag van de actieve sleutel is mislukt: %s.", resp.error());
        return stop;
    }

    const ResolveCertificateResponse& r = *resp;
    if (r.ResponseCode == serverError) {
        log::Printf("Een server fout bij het ophalen van het actieve certificaat: %d %s", r.StatusCode, r.Message);
        return stop;
    }
    if (r.ResponseCode == certAwaiting) {
        log::Printf("%s", r.Message);
        return stop;
    }
    if (r.ResponseCode == certIncluded) {
        // The file is written before returning, and a write failure halts. The returned PEM is
        // then checked against the key by loadCertificate in initCerts.
        if (Error err = writeFileAtomic(paths.activeCertFile, r.Certificate, 0644)) {
            log::Printf("Kan hersteld actief certificaat niet schrijven: %s", err);
            return stop;
        }
        log::Printf("Het certificaat is succesvol ontvangen. Het is geldig tot %s.",
                    certificateExpiry(r.Certificate).FormatDate());
        return {r.Certificate, false};
    }
    if (r.ResponseCode == badCSR) {
        log::Printf("Actieve sleutel niet geldig en wordt verwijderd: %s", r.Message);
        return dropKey();
    }
    log::Printf("Onverwacht antwoord bij herstel van het actieve certificaat: %d %s %s.", r.StatusCode,
                r.ResponseCode, r.Message);
    // Any other code drops the key, just as badCSR does.
    return dropKey();
}

// Only the certificate is removed. On the next start initCerts finds the key without its
// certificate and goes through resolveActiveCertificate.
void removeRejectedCertificate::operator()() const {
    if (Error err = removeActiveCertificate(paths)) {
        log::Printf("Het actieve certificaat kon niet worden verwijderd nadat de server het heeft afgewezen: %s", err);
        return;
    }
    log::Print(
        "De server heeft het actieve certificaat afgewezen; het certificaat is verwijderd en wordt bij de volgende "
        "start vernieuwd.");
}

certificateResult InitCerts(CertificateResolver& resolver, const KestrumConfig& config) {
    certUtil u;
    // The store paths are relative to the working directory.
    u.storeDir = ".";
    u.resolver = &resolver;
    u.nowFunc = [] { return Time::Now(); };
    u.connector = config.CertConnector;
    u.customerCode = config.CustomerCode;
    u.certId = config.CertId;
    return u.initCerts();
}

}  // namespace kestrum
