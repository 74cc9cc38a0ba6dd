// Test-server faults whose encoded bodies run on while they decode to almost
// nothing, as a hostile server sends them: each piece of the body takes some
// 40 KB and gives one blank, so that a decoder never stalls and a bound on
// decoded bytes alone is never reached.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

// One piece in that encoding ("gzip" or "zstd"): a gzip member whose header
// holds a file name of 40 KB, or a skippable zstd frame of 40 KB and then a
// frame of the blank.
inline std::string SparseBlank(const std::string& encoding) {
    const std::string pad(40000, 'a');
    if (encoding == "gzip") {
        // Header with a file name; the deflated blank; CRC-32 and length.
        return std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + pad + std::string(1, '\0') +
               std::string("\x53\x00\x00\x45\xcf\x6c\xe9\x01\x00\x00\x00", 11);
    }
    return std::string("\x50\x2a\x4d\x18\x40\x9c\x00\x00", 8) + pad +
           std::string("\x28\xb5\x2f\xfd\x00\x58\x09\x00\x00\x20", 10);
}

// The fault that answers path with bytes of such pieces, chunked, with that
// status and Content-Encoding; the last piece is cut at the size.
inline std::string SparseFault(const std::string& path, int status, const std::string& encoding, int64_t bytes) {
    std::string body;
    for (unsigned char c : SparseBlank(encoding)) {
        if (c == 'a') {
            body += 'a';
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            body += escaped;
        }
    }
    return "path=" + path + "&status=" + std::to_string(status) + "&huge=" + std::to_string(bytes) +
           "&length=none&content-encoding=" + encoding + "&body=" + body;
}

}  // namespace testsupport
