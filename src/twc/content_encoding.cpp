#include "twc/content_encoding.h"

#include <zlib.h>
// For ZSTD_getFrameHeader, which reads the window that a refused frame names.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <vector>

#include "platform/body_bounds.h"
#include "platform/text.h"

namespace twc {

using platform::Error;
using platform::Errorf;
using platform::io::ErrEOF;
using platform::io::ErrUnexpectedEOF;
using platform::io::IOResult;
using platform::io::ReadCloser;
using platform::io::Reader;

std::string normalizedContentEncoding(std::string_view encoding) {
    return platform::ToLower(platform::TrimSpace(encoding));
}

namespace {

// A decoder's own failure before its first byte of output, found with
// FailedBeforeOutput: its text is the failure's.
class failureBeforeOutput : public platform::ErrorData {
public:
    explicit failureBeforeOutput(Error cause) : cause_(std::move(cause)) {}
    std::string Message() const override { return cause_.Message(); }
    std::vector<Error> Unwrap() const override { return {cause_}; }

private:
    Error cause_;
};

// What a decoder tells of its own failures: one that comes before its
// first byte of output says so.
class outputStart {
public:
    void gave(size_t n) {
        if (n > 0) given_ = true;
    }
    Error ownFailure(Error err) const {
        return given_ ? err : platform::MakeError<failureBeforeOutput>(std::move(err));
    }

private:
    bool given_ = false;
};

}  // namespace

bool FailedBeforeOutput(const Error& err) { return platform::As<failureBeforeOutput>(err) != nullptr; }

namespace {

constexpr size_t kInputSize = 64 * 1024;
// The longest zstd frame header, the bytes that name a frame's window.
constexpr size_t kFrameHeaderMaxBytes = ZSTD_FRAMEHEADERSIZE_MAX;

// The input side both decompressors share: a source, a buffer, and the
// source's end or failure, reported only once the buffered bytes are used.
class source {
public:
    explicit source(Reader& r) : r_(r), buf_(kInputSize) {}

    // Refills an empty buffer. Returns the source's failure (not its end)
    // when no bytes came.
    Error fill() {
        if (pos_ < len_ || ended()) return Error();
        pos_ = len_ = 0;
        IOResult res = r_.Read(buf_.data(), buf_.size());
        len_ = res.n;
        if (res.err) {
            if (res.err == ErrEOF) eof_ = true;
            else failure_ = res.err;
        }
        if (len_ == 0 && failure_) return failure_;
        return Error();
    }
    bool ended() const { return eof_ || failure_; }
    bool exhausted() const { return pos_ >= len_ && ended(); }
    Error failure() const { return failure_; }
    const char* data() const { return buf_.data() + pos_; }
    size_t avail() const { return len_ - pos_; }
    void consume(size_t n) { pos_ += n; }

private:
    Reader& r_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    Error failure_;
};

Error gzipError(const z_stream& zs, int rc) {
    std::string msg = zs.msg ? zs.msg : "";
    if (rc == Z_DATA_ERROR) {
        if (msg == "incorrect header check" || msg == "unknown compression method" ||
            msg == "unknown header flags set" || msg == "header crc mismatch") {
            return platform::New("gzip: invalid header");
        }
        if (msg == "incorrect data check" || msg == "incorrect length check") {
            return platform::New("gzip: invalid checksum");
        }
        return Errorf("flate: corrupt input (%s)", msg);
    }
    if (rc == Z_MEM_ERROR) return platform::New("gzip: out of memory");
    return Errorf("gzip: %s", msg.empty() ? std::string("decompression failed") : msg);
}

// Counts the input a decoder takes between two outputs, and fails once it
// passes kDecoderInputWithoutOutputBytes: input that decodes to nothing
// (a header field that runs on, empty members or frames) is taken off the
// network only so far.
class outputWatch {
public:
    explicit outputWatch(const char* format) : format_(format) {}

    // One step of the decoder: the input it took and the output it gave.
    // An error once the input since the last output passes the bound.
    Error step(size_t taken, size_t given) {
        if (given > 0) {
            sinceOutput_ = 0;
            return Error();
        }
        sinceOutput_ += taken;
        if (sinceOutput_ <= platform::kDecoderInputWithoutOutputBytes) return Error();
        return Errorf("%s: more than %d bytes of input without output", format_,
                      platform::kDecoderInputWithoutOutputBytes);
    }

private:
    const char* format_;
    uint64_t sinceOutput_ = 0;
};

// RFC 1952, several members read as one stream, each trailer checked. The
// first Read reads the first header: nothing is read before the body is.
class gzipReader : public Reader {
public:
    explicit gzipReader(Reader& src) : src_(src) {}
    ~gzipReader() override {
        if (init_) inflateEnd(&zs_);
    }

    // Initialises zlib; reads nothing.
    Error open() {
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return platform::New("gzip: cannot initialise");
        init_ = true;
        return Error();
    }

    IOResult Read(char* buf, size_t len) override {
        IOResult r = decode(buf, len);
        start_.gave(r.n);
        return r;
    }

private:
    IOResult decode(char* buf, size_t len) {
        if (len == 0) return {};
        if (err_) return {0, err_};
        for (;;) {
            zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src_.data()));
            zs_.avail_in = static_cast<uInt>(src_.avail());
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
            int rc = inflate(&zs_, Z_NO_FLUSH);
            const size_t taken = src_.avail() - zs_.avail_in;
            src_.consume(taken);
            size_t n = std::min<size_t>(len, 1u << 30) - zs_.avail_out;
            if (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END) {
                if (Error e = watch_.step(taken, n)) {
                    err_ = start_.ownFailure(e);
                    return {0, err_};
                }
            }
            if (rc == Z_STREAM_END) {
                // The member and its trailer are complete. Another member may
                // follow; only the end of the source ends the stream.
                if (src_.avail() == 0) {
                    if (Error e = src_.fill()) {
                        err_ = e;
                        return {n, n ? Error() : e};
                    }
                }
                if (src_.exhausted()) {
                    err_ = src_.failure() ? src_.failure() : ErrEOF;
                    return {n, n ? Error() : err_};
                }
                inflateReset(&zs_);
                if (n > 0) return {n, Error()};
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                err_ = start_.ownFailure(gzipError(zs_, rc));
                return {n, n ? Error() : err_};
            }
            if (n > 0) return {n, Error()};
            if (src_.avail() == 0) {
                if (Error e = src_.fill()) {
                    err_ = e;
                    return {0, e};
                }
                // Inside a member: an empty body too, and one cut in its
                // first header.
                if (src_.exhausted()) {
                    err_ = src_.failure() ? src_.failure() : ErrUnexpectedEOF;
                    return {0, err_};
                }
            }
        }
    }

    source src_;
    z_stream zs_{};
    bool init_ = false;
    outputWatch watch_{"gzip"};
    outputStart start_;
    Error err_;
};

// The refusal of a frame whose window is past the bound, with the window
// it names, read from the frame's first bytes.
Error windowTooLarge(const std::string& frameStart) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, frameStart.data(), frameStart.size()) == 0) {
        return Errorf("zstd: frame window of %d bytes is larger than the bound of %d bytes",
                      static_cast<uint64_t>(header.windowSize), platform::kZstdWindowBytes);
    }
    return Errorf("zstd: frame window is larger than the bound of %d bytes", platform::kZstdWindowBytes);
}

// RFC 8878, any number of frames, each window at most
// platform::kZstdWindowBytes: a frame that names a larger one is refused
// before its window is taken. Nothing is read before the first Read.
class zstdReader : public Reader {
public:
    explicit zstdReader(Reader& src) : src_(src) {}
    ~zstdReader() override {
        if (ds_) ZSTD_freeDStream(ds_);
    }

    Error open() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return platform::New("zstd: cannot create decoder");
        size_t rc = ZSTD_initDStream(ds_);
        if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, platform::kZstdWindowLog);
        if (ZSTD_isError(rc)) return Errorf("zstd: %s", ZSTD_getErrorName(rc));
        return Error();
    }

    IOResult Read(char* buf, size_t len) override {
        IOResult r = decode(buf, len);
        start_.gave(r.n);
        return r;
    }

private:
    IOResult decode(char* buf, size_t len) {
        if (len == 0) return {};
        if (err_) return {0, err_};
        for (;;) {
            ZSTD_inBuffer in{src_.data(), src_.avail(), 0};
            ZSTD_outBuffer out{buf, len, 0};
            size_t rc = ZSTD_decompressStream(ds_, &out, &in);
            keepFrameStart(in.pos);
            src_.consume(in.pos);
            if (ZSTD_isError(rc)) {
                err_ = start_.ownFailure(decodeError(rc));
                return {out.pos, out.pos ? Error() : err_};
            }
            if (in.pos > 0 || out.pos > 0) {
                inFrame_ = rc != 0;
                if (!inFrame_) frameStart_.clear();
            }
            if (Error e = watch_.step(in.pos, out.pos)) {
                err_ = start_.ownFailure(e);
                return {0, err_};
            }
            if (out.pos > 0) return {out.pos, Error()};
            if (src_.avail() == 0) {
                if (Error e = src_.fill()) {
                    err_ = e;
                    return {0, e};
                }
                if (src_.exhausted()) {
                    if (src_.failure()) err_ = src_.failure();
                    else err_ = inFrame_ ? ErrUnexpectedEOF : ErrEOF;
                    return {0, err_};
                }
            }
        }
    }

    // Keeps the first bytes of the frame being decoded, as far as its
    // header goes, so that a refused frame can name its window.
    void keepFrameStart(size_t taken) {
        if (frameStart_.size() >= kFrameHeaderMaxBytes) return;
        frameStart_.append(src_.data(), std::min(taken, kFrameHeaderMaxBytes - frameStart_.size()));
    }

    Error decodeError(size_t rc) {
        if (ZSTD_getErrorCode(rc) != ZSTD_error_frameParameter_windowTooLarge) {
            return Errorf("zstd: %s", ZSTD_getErrorName(rc));
        }
        // The decoder may refuse the header before it counts its bytes as
        // taken: they are still at the front of the input.
        const size_t more = std::min(src_.avail(), kFrameHeaderMaxBytes);
        return windowTooLarge(frameStart_ + std::string(src_.data(), more));
    }

    source src_;
    ZSTD_DStream* ds_ = nullptr;
    bool inFrame_ = false;
    std::string frameStart_;
    outputWatch watch_{"zstd"};
    outputStart start_;
    Error err_;
};

}  // namespace

namespace {

// The decoded reader owns the body; its Close closes the decompressor, then
// the body, and reports the body's close result.
template <class Decoder>
platform::Result<std::unique_ptr<ReadCloser>> decodedBody(std::unique_ptr<ReadCloser>& body) {
    auto r = std::make_unique<Decoder>(*body);
    if (Error err = r->open()) return err;
    std::shared_ptr<ReadCloser> owned(std::move(body));
    return std::unique_ptr<ReadCloser>(
        std::make_unique<decodedReadCloser>(std::move(r), [owned] { return owned->Close(); }));
}

platform::Result<std::unique_ptr<ReadCloser>> gzipDecodedBody(std::unique_ptr<ReadCloser>& body) {
    return decodedBody<gzipReader>(body);
}

platform::Result<std::unique_ptr<ReadCloser>> zstdDecodedBody(std::unique_ptr<ReadCloser>& body) {
    return decodedBody<zstdReader>(body);
}

}  // namespace

namespace {

// The raw body under a decoder that decodes it in place, counted into the
// response's ReceivedBytes and kept to their bound.
class receivedBody : public ReadCloser {
public:
    receivedBody(std::unique_ptr<ReadCloser> body, std::shared_ptr<platform::io::ReceivedBytes> received)
        : body_(std::move(body)), counter_(*body_, std::move(received)) {}
    IOResult Read(char* buf, size_t len) override { return counter_.Read(buf, len); }
    Error Close() override { return body_->Close(); }

private:
    std::unique_ptr<ReadCloser> body_;
    platform::io::ReceivedCounter counter_;
};

}  // namespace

platform::Result<std::unique_ptr<ReadCloser>> DecodeStream(std::unique_ptr<ReadCloser>& body,
                                                           std::string_view encoding) {
    std::string e = normalizedContentEncoding(encoding);
    if (e.empty() || e == "identity") return std::move(body);
    // The header is the server's: quoted cut, whatever its size.
    if (e.find(',') != std::string::npos) {
        return Errorf("unsupported content encoding %s", platform::QuoteOutside(e));
    }
    if (e == "gzip") return gzipDecodedBody(body);
    if (e == "zstd") return zstdDecodedBody(body);
    return Errorf("unsupported content encoding %s", platform::QuoteOutside(e));
}

Error decodeResponseBody(platform::http::Response& resp) {
    std::string e = normalizedContentEncoding(resp.Headers.Get("Content-Encoding"));
    if (e.empty() || e == "identity") return Error();
    // The bytes taken from the transport are counted beneath the decoder,
    // so that the body's bounded reads hold them to their bounds as well.
    auto received = std::make_shared<platform::io::ReceivedBytes>();
    std::unique_ptr<ReadCloser> counted = std::make_unique<receivedBody>(std::move(resp.Body), received);
    auto decoded = DecodeStream(counted, e);
    if (!decoded.ok()) {
        // The body is given up; the decoding failure is the answer.
        resp.Body = std::move(counted);
        platform::IgnoreError(resp.Body->Close());
        return decoded.error();
    }
    resp.Body = std::move(decoded).value();
    resp.Received = std::move(received);
    resp.Headers.Del("Content-Encoding");
    resp.Headers.Del("Content-Length");
    resp.ContentLength = -1;
    resp.Uncompressed = true;
    return Error();
}

}  // namespace twc
