#include "kestrum/cert/cert_store.h"

#include "kestrum/cert/cert_crypto.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;

using platform::DirName;
using platform::JoinPath;
using platform::MkdirAll;
using platform::RemoveFile;

certificatePaths certificateStorePaths(std::string_view storeDir, std::string_view commonName) {
    std::string key = std::string(commonName) + ".key";
    std::string pem = std::string(commonName) + ".pem";
    certificatePaths p;
    p.commonName = std::string(commonName);
    p.activeKeyFile = JoinPath({storeDir, "ssl", "active", key});
    p.activeCertFile = JoinPath({storeDir, "ssl", "active", pem});
    p.pendingKeyFile = JoinPath({storeDir, "ssl", "pending", key});
    return p;
}

activeCertificateFiles loadActiveCertificateFiles(const certificatePaths& paths) {
    activeCertificateFiles files;
    platform::Result<std::string> key = platform::ReadFile(paths.activeKeyFile);
    if (!key.ok()) {
        if (!platform::IsNotExist(key.error())) {
            platform::log::Printf("Kan actief sleutel bestand niet lezen (%s): %s", paths.activeKeyFile, key.error());
            files.failed = true;
            return files;
        }
    } else {
        files.key = std::move(key.value());
    }
    platform::Result<std::string> cert = platform::ReadFile(paths.activeCertFile);
    if (!cert.ok()) {
        if (!platform::IsNotExist(cert.error())) {
            platform::log::Printf("Kan actief certificaat bestand niet lezen (%s): %s", paths.activeCertFile,
                                  cert.error());
            files.key.reset();
            files.failed = true;
            return files;
        }
    } else {
        files.cert = std::move(cert.value());
    }
    return files;
}

pendingKeyResult loadOrGeneratePendingKey(const std::string& pendingKeyFile) {
    platform::Result<std::string> stored = platform::ReadFile(pendingKeyFile);
    if (stored.ok()) return {std::move(stored.value()), Error()};
    if (!platform::IsNotExist(stored.error())) return {std::string(), stored.error()};

    platform::Result<std::string> key = generateKey();
    if (!key.ok()) return {std::string(), key.error()};
    Error err = writeFileAtomic(pendingKeyFile, key.value(), 0600);
    return {std::move(key.value()), err};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
    if (Error err = MkdirAll(DirName(path), 0700)) return err;
    return platform::WriteFileAtomic(path, data, perm);
}

void removeLeftoverTemporaries(const certificatePaths& paths) {
    for (const std::string* file : {&paths.activeKeyFile, &paths.activeCertFile, &paths.pendingKeyFile}) {
        platform::RemoveAtomicWriteLeftovers(*file);
    }
}

Error removeActiveCertificate(const certificatePaths& paths) { return RemoveFile(paths.activeCertFile); }

bool removeActiveKey(const std::string& activeKeyFile) {
    if (Error err = RemoveFile(activeKeyFile)) {
        platform::log::Printf(
            "Het verwijderen van de actieve sleutel is mislukt, probeer deze handmatig te verwijderen: %s.", err);
        return false;
    }
    return true;
}

bool removeActiveCertificateAndKey(const certificatePaths& paths) {
    if (Error err = removeActiveCertificate(paths)) {
        platform::log::Printf(
            "Het verwijderen van het actieve certificaat is mislukt, probeer deze handmatig te verwijderen: %s.", err);
        return false;
    }
    return removeActiveKey(paths.activeKeyFile);
}

void removePendingKeys(const std::string& pendingKeyFile) {
    if (Error err = RemoveFile(pendingKeyFile)) {
        platform::log::Printf(
            "Kan ongeldige key in behandeling niet verwijderen (%s): %s. Verwijder dit bestand handmatig en start "
            "Kestrum opnieuw",
            pendingKeyFile, err);
    }
}

certificateResult promoteResolvedCertificate(const certificatePaths& paths, std::string_view pendingKeyPEM,
                                             std::string_view certPEM, const platform::Time& now) {
    namespace log = platform::log;
    certificateResult stop{TLSClientCertificate(), true};

    loadedCertificate loaded = loadCertificate(pendingKeyPEM, certPEM, paths.commonName, now);
    if (loaded.state != certificateValid && loaded.state != certificateExpiringSoon) return stop;

    if (Error err = writeFileAtomic(paths.activeCertFile, certPEM, 0644)) {
        log::Printf("Kan actief certificaat niet wegschrijven: %s", err);
        return stop;
    }
    if (Error err = writeFileAtomic(paths.activeKeyFile, pendingKeyPEM, 0600)) {
        log::Printf("Kan actieve sleutel niet wegschrijven: %s", err);
        log::Print("Certificaatpromotie is niet volledig afgerond.");
        log::Printf("Het actieve certificaat staat in %s, maar de bijbehorende actieve sleutel kon niet naar %s "
                    "worden geschreven.",
                    paths.activeCertFile, paths.activeKeyFile);
        log::Printf("Herstel handmatig door de pending sleutel %s naar %s te kopiëren en start Kestrum opnieuw.",
                    paths.pendingKeyFile, paths.activeKeyFile);
        return stop;
    }
    if (Error err = RemoveFile(paths.pendingKeyFile)) {
        log::Printf("Kan pending sleutel niet verwijderen: %s", err);
        log::Print("Certificaatpromotie is afgerond, maar de pending sleutel kon niet worden opgeruimd.");
        log::Printf("Verwijder %s handmatig en start Kestrum opnieuw.", paths.pendingKeyFile);
        log::Printf("Laat %s en %s staan.", paths.activeKeyFile, paths.activeCertFile);
        return stop;
    }
    log::Printf("Het certificaat is succesvol ontvangen. Het is geldig tot %s.", certificateExpiry(certPEM).FormatDate());
    return {std::move(loaded.certificate), false};
}

}  // namespace kestrum
