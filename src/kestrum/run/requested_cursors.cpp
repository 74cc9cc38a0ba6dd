/*
 * Hashes each cursor with SHA-256 and keeps, under the lock, the first page that asked for it.
 */
#include "kestrum/run/requested_cursors.h"

#include <openssl/evp.h>

namespace kestrum {

platform::Result<bool> requestedCursors::request(std::string_view cursor, int page) {
    digest d{};
    unsigned int length = 0;
    if (EVP_Digest(cursor.data(), cursor.size(), d.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != d.size()) {
        return platform::New("cannot make the SHA-256 digest of a stream cursor");
    }
    platform::MutexLock lock(&mu);
    auto [it, inserted] = pages.try_emplace(d, page);
    // If a noted cursor comes from another page, this returns false and the map keeps the earlier
    // page.
    return inserted || it->second == page;
}

}  // namespace kestrum
