#include "twc/content_encoding.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/text.h"

using namespace platform;
using namespace twc;

namespace {

// A body that serves its data in small pieces, then ends with err: in a
// read of its own, or (withLastPiece) together with the last piece.
class pieceBody : public io::ReadCloser {
public:
    pieceBody(std::string data, Error end = io::ErrEOF, size_t piece = 7, bool withLastPiece = false)
        : data_(std::move(data)), end_(std::move(end)), piece_(piece), withLastPiece_(withLastPiece) {}
    io::IOResult Read(char* buf, size_t len) override {
        if (pos_ >= data_.size()) return {0, end_};
        size_t n = std::min({len, piece_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, withLastPiece_ && pos_ == data_.size() ? end_ : Error()};
    }
    Error Close() override {
        ++closed;
        return closeErr;
    }
    int closed = 0;
    Error closeErr;

private:
    std::string data_;
    Error end_;
    size_t piece_;
    bool withLastPiece_;
    size_t pos_ = 0;
};

std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = data.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::string sample(size_t n = 50000) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "{\"id\":" + std::to_string(i * 7919 % 100003) + "}\n";
    return s;
}

// Decodes all of it; the result and the final error.
std::pair<std::string, Error> decodeAll(const std::string& wire, const std::string& enc, Error end = io::ErrEOF,
                                        bool endWithLastPiece = false) {
    std::unique_ptr<io::ReadCloser> body = std::make_unique<pieceBody>(wire, end, 7, endWithLastPiece);
    auto r = DecodeStream(body, enc);
    if (!r.ok()) return {"", r.error()};
    std::string out;
    char buf[1000];
    for (;;) {
        io::IOResult res = (*r)->Read(buf, sizeof buf);
        out.append(buf, res.n);
        if (res.err) return {out, res.err};
    }
}

}  // namespace

TEST(DecodeStream, EncodingNames) {
    std::string data = sample(3000);
    struct Case {
        std::string name;
        std::string wire;
        std::string error;  // empty: decodes to data
    } cases[] = {
        {"", data, ""},
        {"IDENTITY", data, ""},
        {" identity ", data, ""},
        {" GZIP\t", gzip(data), ""},
        {"Zstd", zstd(data), ""},
        {"x-gzip", gzip(data), "unsupported content encoding \"x-gzip\""},
        {"br", data, "unsupported content encoding \"br\""},
        {"deflate", data, "unsupported content encoding \"deflate\""},
        {"gzip, identity", gzip(data), "unsupported content encoding \"gzip, identity\""},
        {" Gzip,Zstd ", gzip(data), "unsupported content encoding \"gzip,zstd\""},
    };
    for (const auto& c : cases) {
        auto [out, err] = decodeAll(c.wire, c.name);
        if (c.error.empty()) {
            EXPECT_EQ(err, io::ErrEOF) << c.name << ": " << err.Message();
            EXPECT_EQ(out, data) << c.name;
        } else {
            EXPECT_EQ(err.Message(), c.error) << c.name;
        }
    }
}

TEST(DecodeStream, IdentityIsTheBodyItselfAndFailuresLeaveTheBodyOpen) {
    auto owned = std::make_unique<pieceBody>("x");
    auto* raw = owned.get();
    std::unique_ptr<io::ReadCloser> body = std::move(owned);
    auto r = DecodeStream(body, "IDENTITY");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get(), raw);

    auto ownedOther = std::make_unique<pieceBody>("not gzip at all, no");
    auto* other = ownedOther.get();
    std::unique_ptr<io::ReadCloser> b2 = std::move(ownedOther);
    auto bad = DecodeStream(b2, "br");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(b2.get(), other);
    EXPECT_EQ(other->closed, 0);
    auto badHeader = DecodeStream(b2, "gzip");
    EXPECT_EQ(badHeader.error().Message(), "gzip: invalid header");
    EXPECT_EQ(b2.get(), other);
    EXPECT_EQ(other->closed, 0);
}

TEST(DecodeStream, GzipMembersAndTrailers) {
    std::string a = sample(20000), b = "second member\n";
    auto [out, err] = decodeAll(gzip(a) + gzip(b), "gzip");
    EXPECT_EQ(err, io::ErrEOF);
    EXPECT_EQ(out, a + b);

    // A damaged CRC in the trailer is found.
    std::string broken = gzip(a);
    broken[broken.size() - 6] ^= 0x5a;
    auto [out2, err2] = decodeAll(broken, "gzip");
    EXPECT_EQ(err2.Message(), "gzip: invalid checksum");

    // Garbage after a member is no second member.
    auto [out3, err3] = decodeAll(gzip(b) + "junk", "gzip");
    EXPECT_EQ(out3, b);
    EXPECT_EQ(err3.Message(), "gzip: invalid header");

    // An empty gzip body fails when the header is read.
    std::unique_ptr<io::ReadCloser> empty = std::make_unique<pieceBody>("");
    EXPECT_EQ(DecodeStream(empty, "gzip").error(), io::ErrEOF);
}

TEST(DecodeStream, CutOffStreamsAreUnexpectedEOF) {
    std::string data = sample();
    for (std::string enc : {"gzip", "zstd"}) {
        std::string wire = enc == "gzip" ? gzip(data) : zstd(data);
        for (size_t cut : {wire.size() / 2, wire.size() - 1}) {
            auto [out, err] = decodeAll(wire.substr(0, cut), enc);
            EXPECT_EQ(err, io::ErrUnexpectedEOF) << enc << " cut at " << cut << ": " << err.Message();
            EXPECT_EQ(out, data.substr(0, out.size())) << enc;
        }
    }
    // A gzip header cut short too.
    std::unique_ptr<io::ReadCloser> shortHeader = std::make_unique<pieceBody>(gzip(data).substr(0, 5));
    EXPECT_EQ(DecodeStream(shortHeader, "gzip").error(), io::ErrUnexpectedEOF);
}

TEST(DecodeStream, SourceFailureIsPassedOnAsTheSameValue) {
    Error failure = New("spool read failed");
    std::string data = sample(2 << 20);
    // The source's failure alone in its last read, and together with its last bytes.
    for (bool withLastPiece : {false, true}) {
        for (std::string enc : {"gzip", "zstd"}) {
            SCOPED_TRACE(enc + (withLastPiece ? ", failure with the last bytes" : ", failure alone"));
            std::string wire = enc == "gzip" ? gzip(data) : zstd(data);
            auto [out, err] = decodeAll(wire.substr(0, wire.size() / 2), enc, failure, withLastPiece);
            EXPECT_EQ(err, failure) << err.Message();
            EXPECT_FALSE(out.empty());
            // Even after the whole stream: the failure comes in place of the end.
            auto [all, err2] = decodeAll(wire, enc, failure, withLastPiece);
            EXPECT_EQ(err2, failure) << err2.Message();
            EXPECT_EQ(all, data);
        }
        // A failure while the gzip header is read is returned by DecodeStream,
        // also when part of the header came with it.
        for (size_t headerBytes : {0, 5}) {
            SCOPED_TRACE(headerBytes);
            std::unique_ptr<io::ReadCloser> body =
                std::make_unique<pieceBody>(gzip(data).substr(0, headerBytes), failure, 7, withLastPiece);
            EXPECT_EQ(DecodeStream(body, "gzip").error(), failure) << withLastPiece;
        }
    }
}

TEST(DecodeStream, CloseClosesTheBody) {
    for (std::string enc : {"gzip", "zstd"}) {
        auto owned = std::make_unique<pieceBody>(enc == "gzip" ? gzip("a\n") : zstd("a\n"));
        auto* raw = owned.get();
        raw->closeErr = New("close failed");
        std::unique_ptr<io::ReadCloser> body = std::move(owned);
        auto r = DecodeStream(body, enc);
        ASSERT_TRUE(r.ok()) << enc;
        EXPECT_EQ((*r)->Close(), raw->closeErr);
    }
}

TEST(DecodeResponseBody, DecodesInPlaceOrClosesOnError) {
    http::Response resp;
    resp.Headers.Set("Content-Encoding", "gzip");
    resp.Headers.Set("Content-Length", "99");
    resp.ContentLength = 99;
    resp.Body = std::make_unique<pieceBody>(gzip("hello"));
    ASSERT_FALSE(decodeResponseBody(resp));
    EXPECT_FALSE(resp.Headers.Has("Content-Encoding"));
    EXPECT_EQ(resp.ContentLength, -1);
    EXPECT_TRUE(resp.Uncompressed);
    EXPECT_EQ(io::ReadAll(*resp.Body).value(), "hello");

    http::Response plain;
    plain.Headers.Set("Content-Encoding", " Identity ");
    plain.Body = std::make_unique<pieceBody>("x");
    ASSERT_FALSE(decodeResponseBody(plain));
    EXPECT_EQ(plain.Headers.Get("Content-Encoding"), " Identity ");

    http::Response bad;
    bad.Headers.Set("Content-Encoding", "br");
    auto owned = std::make_unique<pieceBody>("x");
    auto* raw = owned.get();
    bad.Body = std::move(owned);
    EXPECT_EQ(decodeResponseBody(bad).Message(), "unsupported content encoding \"br\"");
    EXPECT_EQ(raw->closed, 1);
}
