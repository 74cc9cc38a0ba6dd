#include "encode.h"

#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

namespace testserver {

namespace {

std::string gzipMember(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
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

}  // namespace

std::string Gzip(const std::string& data, int members) {
    if (members < 1) members = 1;
    std::string out;
    size_t part = data.size() / members;
    size_t pos = 0;
    for (int i = 0; i < members; ++i) {
        size_t len = i == members - 1 ? data.size() - pos : part;
        out += gzipMember(data.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string Zstd(const std::string& data) {
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

}  // namespace testserver
