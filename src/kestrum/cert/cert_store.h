// The certificate store on disk: the active key and certificate and the key
// of a request still in progress, below "ssl" in the store directory.
//
//   ssl/active/<common name>.key    active private key     0600
//   ssl/active/<common name>.pem    active certificate     0644
//   ssl/pending/<common name>.key   pending private key    0600
//
// Directories are created with 0700 (less the file-creation mask) when a file
// is written into them. Every write replaces its file in one step and is
// flushed to disk before and after the rename, so that neither a reader nor
// a crash sees a half-written file. A missing file is always treated as
// absent, never as an error. Messages go to the process-wide line logger.
//
// Not locked: the functions run on one thread at a time (start-up, and later
// removeActiveCertificate from the request that saw a rejection).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestrum/cert/client_certificate.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kestrum {

// The store's files for one common name, as paths that are relative when the
// store directory is (with "." they read "ssl/active/<cn>.key" and so on).
struct certificatePaths {
    std::string commonName;
    std::string activeKeyFile;
    std::string activeCertFile;
    std::string pendingKeyFile;
};

certificatePaths certificateStorePaths(std::string_view storeDir, std::string_view commonName);

struct activeCertificateFiles {
    // None when the file does not exist; an empty file is present.
    std::optional<std::string> key;
    std::optional<std::string> cert;
    // A read error other than a missing file (already logged); key and cert
    // are then both none.
    bool failed = false;
};

activeCertificateFiles loadActiveCertificateFiles(const certificatePaths& paths);

struct pendingKeyResult {
    std::string keyPEM;
    platform::Error err;
};

// The stored pending key, unchanged and unparsed; when there is none, a new
// key that is stored with 0600. A newly generated key is returned together
// with the error of storing it, if any.
pendingKeyResult loadOrGeneratePendingKey(const std::string& pendingKeyFile);

// Creates the missing directories of path with 0700 (less the file-creation
// mask), then writes path with platform::WriteFileAtomic: in one step, with
// exactly perm (0600 for keys, 0644 for certificates).
platform::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Removes the temporary files that an interrupted writeFileAtomic left beside
// the three files of paths (".<base name>.tmp-<digits>"; they can hold a
// private key). Files of other common names stay, and so does a leftover that
// cannot be removed: nothing is logged or returned.
void removeLeftoverTemporaries(const certificatePaths& paths);

// Removes the active certificate; a missing file is success. Logs nothing.
platform::Error removeActiveCertificate(const certificatePaths& paths);

// Removes the active key; true on success or when it was missing, else logs
// and gives false.
bool removeActiveKey(const std::string& activeKeyFile);

// Removes the active certificate, then the active key; logs and gives false
// at the first failure (the key stays when the certificate could not go).
bool removeActiveCertificateAndKey(const certificatePaths& paths);

// Removes the pending key; a failure other than a missing file is logged.
void removePendingKeys(const std::string& pendingKeyFile);

struct certificateResult {
    TLSClientCertificate certificate;
    bool stop = false;
};

// Makes a newly issued certificate and the pending key it belongs to the
// active pair: the certificate, then the key, then the pending key removed.
// Gives the certificate with stop false on success; otherwise an empty
// certificate with stop true, after logging what went wrong and how to
// repair the store by hand.
certificateResult promoteResolvedCertificate(const certificatePaths& paths, std::string_view pendingKeyPEM,
                                             std::string_view certPEM, const platform::Time& now);

}  // namespace kestrum
