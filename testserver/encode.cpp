/*
 * Compresses response bodies: gzip as one or more concatenated members, Zstandard as a one-shot
 * frame or as a streamed frame with a fixed window, and small hostile pieces that take 32 KiB on
 * the wire each but decode to one blank. Errors reported by zlib or zstd surface as
 * std::runtime_error.
 */
#include "encode.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

namespace testserver {

namespace {

std::string gzipMember(const std::string& data) {
    z_stream zs{};
    // A windowBits of 16 plus MAX_WBITS makes zlib write a gzip header and trailer instead of a
    // zlib wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    // The buffer is sized from deflateBound so that a single deflate call with Z_FINISH holds all
    // the output; Z_STREAM_END is then the only success.
    out.resize(deflateBound(&zs, data.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
}

// Streams data through a compressor whose window is fixed and whose content
// size is left unknown, so that the frame header names the window itself.
std::string zstdWithWindow(const std::string& data, int windowLog) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw std::runtime_error("ZSTD_createCCtx");
    auto check = [](size_t rc) {
        if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
        return rc;
    };
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0));
    std::string out;
    std::string buf(ZSTD_CStreamOutSize(), '\0');
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // The input first without its end, so that the compressor never learns
    // its size and keeps the window it was given.
    for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
        for (;;) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            const size_t left = check(ZSTD_compressStream2(cctx.get(), &o, &in, mode));
            out.append(buf.data(), o.pos);
            // The continue pass stops once all input is consumed; the end pass repeats until the
            // compressor reports nothing left to flush.
            if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) break;
        }
    }
    return out;
}

}  // namespace

std::string Gzip(const std::string& data, int members) {
    if (members < 1) members = 1;
    std::string out;
    // The last member takes the remainder: 10 bytes in 3 members give 3, 3 and 4 bytes, and empty
    // data still gives the full number of empty members.
    size_t part = data.size() / members;
    size_t pos = 0;
    for (int i = 0; i < members; ++i) {
        size_t len = i == members - 1 ? data.size() - pos : part;
        out += gzipMember(data.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string Zstd(const std::string& data, int windowLog) {
    if (windowLog > 0) return zstdWithWindow(data, windowLog);
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string SparseBlank(const std::string& encoding) {
    const std::string pad(32 << 10, 'a');
    if (encoding == "gzip") {
        // The blank as the data of the member, its header given a name.
        std::string member = gzipMember(" ");
        const char kFlagName = 0x08;
        // Byte 3 of a gzip header holds its flags; with the name flag set, a decoder reads a
        // zero-terminated name after the fixed 10-byte header, which is where the pad and its NUL
        // go.
        member[3] = static_cast<char>(member[3] | kFlagName);
        return member.substr(0, 10) + pad + std::string(1, '\0') + member.substr(10);
    }
    const uint32_t n = static_cast<uint32_t>(pad.size());
    std::string skippable = "\x50\x2a\x4d\x18";
    // The pad length follows the four header bytes as a little-endian 32-bit number.
    for (int i = 0; i < 4; ++i) skippable.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return skippable + pad + Zstd(" ");
}

}  // namespace testserver
