// An opened stream page whose body is still content-encoded.
#pragma once

#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/io.h"

namespace twc {

struct StreamResponse {
    // The raw response body; the caller reads it and closes it (Close).
    std::unique_ptr<platform::io::ReadCloser> Body;
    // The response's Content-Encoding as received; empty when absent.
    std::string ContentEncoding;

    // Closes Body when there is one; no error otherwise.
    platform::Error Close() {
        if (!Body) return platform::Error();
        return Body->Close();
    }
};

}  // namespace twc
