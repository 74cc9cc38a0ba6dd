// Content decoding of response and spool bodies: identity, gzip and zstd.
//
// Every decoded reader passes a failure of its source on as the very same
// error value, and reports a compressed stream that ends before its format
// says it is complete as io::ErrUnexpectedEOF (an empty gzip body too).
// Decoding is streamed: no body is held whole. A decoder reads nothing of
// its source before its first Read, so that a body closed unread is not
// read; a gzip header is read and checked then. Each decoder fails, with
// "gzip: more than N bytes of input without output" or the same for zstd,
// once it has taken platform::kDecoderInputWithoutOutputBytes of input
// since its last output. A zstd frame whose window is larger than
// platform::kZstdWindowBytes is refused before its window is taken ("zstd:
// frame window of N bytes is larger than the bound of M bytes"). Each
// reader belongs to one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/http/http.h"
#include "platform/io.h"

namespace twc {

// The encoding name trimmed and in lower case.
std::string normalizedContentEncoding(std::string_view encoding);

// A reader whose Close runs the given function: the decoders' closable form.
class decodedReadCloser : public platform::io::ReadCloser {
public:
    decodedReadCloser(std::unique_ptr<platform::io::Reader> reader, std::function<platform::Error()> close)
        : close_(std::move(close)), reader_(std::move(reader)) {}
    platform::io::IOResult Read(char* buf, size_t len) override { return reader_->Read(buf, len); }
    platform::Error Close() override { return close_ ? close_() : platform::Error(); }

private:
    // The reader goes first: it may refer to what close_ keeps alive.
    std::function<platform::Error()> close_;
    std::unique_ptr<platform::io::Reader> reader_;
};

// Decodes body by its content encoding. On success the result owns body
// (for identity or an empty encoding the result is body itself) and its
// Close closes body. On failure body stays with the caller, unclosed.
// Nothing of body is read. Errors: "unsupported content encoding %q" for
// anything but identity, gzip and zstd (lists included), and a decoder that
// cannot be set up. A missing or malformed gzip header, or a source failure
// while it is read, is the first Read's error.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> DecodeStream(
    std::unique_ptr<platform::io::ReadCloser>& body, std::string_view encoding);

// Whether err is, or wraps, a decoder's own failure before its first byte of
// output: a gzip header that is no header, a zstd frame refused (its window
// past the bound among them), or the bound on input without output reached
// before any output. Such a body gave nothing, as if its decoder had not
// opened. Not such a failure: one of the decoder's source, which it passes
// on as it is, and the end of a body that stops within its first header.
bool FailedBeforeOutput(const platform::Error& err);

// Decodes a response's body in place by its Content-Encoding header. On
// success with a real encoding the header is removed, the length becomes
// unknown, the response is marked uncompressed and resp.Received counts the
// encoded bytes that the decoder takes from the raw body. On error the body
// is closed.
platform::Error decodeResponseBody(platform::http::Response& resp);

}  // namespace twc
