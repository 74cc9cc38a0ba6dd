#include "twc/content_encoding.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/body_bounds.h"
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
        ++reads;
        if (pos_ >= data_.size()) return {0, end_};
        size_t n = std::min({len, piece_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, withLastPiece_ && pos_ == data_.size() ? end_ : Error()};
    }
    // The bytes served so far.
    size_t served() const { return pos_; }
    Error Close() override {
        ++closed;
        return closeErr;
    }
    int closed = 0;
    int reads = 0;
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

// A gzip member of data whose header carries a field: flag is its FLG bit
// (FEXTRA, FNAME or FCOMMENT), field its bytes as they stand on the wire.
std::string gzipWithField(const std::string& data, char flag, const std::string& field) {
    std::string member = gzip(data);
    member[3] = flag;
    member.insert(10, field);
    return member;
}

constexpr char kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;

// An extra field of n bytes with its two-byte length before it.
std::string extraField(size_t n) {
    std::string field{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)};
    return field + std::string(n, 'e');
}

// A zstd skippable frame holding n bytes.
std::string skippableFrame(uint32_t n) {
    std::string frame = "\x50\x2a\x4d\x18";
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return frame + std::string(n, 's');
}

// A zstd frame of data larger than its window of 2^windowLog bytes, which
// the compressor then keeps as it was given.
std::string zstdWithWindow(const std::string& data, int windowLog) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size()));
    ZSTD_freeCCtx(cctx);
    return out;
}

// The window descriptor byte of a zstd frame header: a window of
// 2^windowLog bytes and mantissa eighths of that more.
constexpr unsigned char windowDescriptor(int windowLog, int mantissa = 0) {
    return static_cast<unsigned char>((windowLog - 10) << 3 | mantissa);
}

// A zstd frame written out by hand: its window descriptor byte as given
// (exponent and mantissa), then data in one raw block.
std::string zstdRawFrame(unsigned char windowDescriptor, const std::string& data) {
    std::string frame = "\x28\xb5\x2f\xfd";
    frame.push_back('\0');  // no content size, no checksum, no dictionary, not single-segment
    frame.push_back(static_cast<char>(windowDescriptor));
    const uint32_t header = static_cast<uint32_t>(data.size()) << 3 | 1;  // a raw block, the last
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>((header >> (8 * i)) & 0xff));
    return frame + data;
}

std::string repeated(const std::string& piece, size_t atLeast) {
    std::string out;
    while (out.size() < atLeast) out += piece;
    return out;
}

// Data that no compressor shrinks: zstd stores it in raw blocks of 128 KiB.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return out;
}

struct decoded {
    std::string out;
    Error err;
    size_t served = 0;  // the bytes the decoder took from its body
};

// Decodes all of it from a body that serves pieces of 64 KiB, as a transport does.
decoded decodeServed(const std::string& wire, const std::string& enc) {
    auto owned = std::make_unique<pieceBody>(wire, io::ErrEOF, 64 << 10);
    auto* raw = owned.get();
    std::unique_ptr<io::ReadCloser> body = std::move(owned);
    auto r = DecodeStream(body, enc);
    if (!r.ok()) return {"", r.error(), raw->served()};
    decoded d;
    std::vector<char> buf(32 << 10);
    for (;;) {
        io::IOResult res = (*r)->Read(buf.data(), buf.size());
        d.out.append(buf.data(), res.n);
        if (res.err) {
            d.err = res.err;
            break;
        }
    }
    d.served = raw->served();
    return d;
}

}  // namespace

// Input that decodes to nothing is taken only to a bound, counted since the
// last output; real bodies, however they compress, never come near it.
TEST(DecodeStream, InputWithoutOutputIsBounded) {
    constexpr size_t bound = platform::kDecoderInputWithoutOutputBytes;
    const std::string emptyGzip = gzip(""), emptyZstd = zstd("");
    ASSERT_EQ(emptyGzip.size(), 20u);
    const std::string text = sample(1 << 20);
    struct Case {
        std::string name;
        std::string enc;
        std::string wire;
        std::string decoded;  // when error is empty
        std::string error;
    } cases[] = {
        {"gzip file name of 3 MiB", "gzip", gzipWithField("x", kFlagName, std::string(3 << 20, 'n') + '\0'), "",
         "gzip: more than 1048576 bytes of input without output"},
        {"gzip comment of 3 MiB", "gzip", gzipWithField("x", kFlagComment, std::string(3 << 20, 'c') + '\0'), "",
         "gzip: more than 1048576 bytes of input without output"},
        {"gzip empty members with extra fields of 64 KiB", "gzip",
         repeated(gzipWithField("", kFlagExtra, extraField(65535)), 3 << 20) + gzip("x"), "",
         "gzip: more than 1048576 bytes of input without output"},
        {"3 MiB of empty gzip members", "gzip", repeated(emptyGzip, 3 << 20) + gzip("x"), "",
         "gzip: more than 1048576 bytes of input without output"},
        {"a zstd skippable frame of 3 MiB", "zstd", skippableFrame(3 << 20) + zstd("x"), "",
         "zstd: more than 1048576 bytes of input without output"},
        {"3 MiB of empty zstd skippable frames", "zstd", repeated(skippableFrame(0), 3 << 20) + zstd("x"), "",
         "zstd: more than 1048576 bytes of input without output"},
        {"3 MiB of empty zstd frames", "zstd", repeated(emptyZstd, 3 << 20) + zstd("x"), "",
         "zstd: more than 1048576 bytes of input without output"},
        // Real bodies.
        {"gzip of 64 MiB of zeros", "gzip", gzip(std::string(64 << 20, '\0')), std::string(64 << 20, '\0'), ""},
        {"zstd of 64 MiB of zeros", "zstd", zstd(std::string(64 << 20, '\0')), std::string(64 << 20, '\0'), ""},
        {"gzip of 4 MiB of noise", "gzip", gzip(noise(4 << 20)), noise(4 << 20), ""},
        {"zstd of 4 MiB of noise", "zstd", zstd(noise(4 << 20)), noise(4 << 20), ""},
        {"gzip members", "gzip", gzip(text) + gzip("") + gzip(text) + gzip("end\n"), text + text + "end\n", ""},
        {"zstd frames", "zstd", zstd(text) + emptyZstd + skippableFrame(100) + zstd(text) + zstd("end\n"),
         text + text + "end\n", ""},
        {"gzip with a full extra field, a file name and a comment", "gzip",
         gzipWithField(text, kFlagExtra | kFlagName | kFlagComment,
                       extraField(65535) + std::string(1000, 'n') + '\0' + std::string(1000, 'c') + '\0'),
         text, ""},
        // The count starts again at each output: almost the bound of
        // nothing, some output, almost the bound again, and so on.
        {"gzip: empty members between outputs", "gzip",
         repeated(emptyGzip, bound - (64 << 10)) + gzip("a") + repeated(emptyGzip, bound - (64 << 10)) + gzip("b") +
             repeated(emptyGzip, bound - (64 << 10)),
         "ab", ""},
        {"zstd: skippable frames between outputs", "zstd",
         skippableFrame(bound - (64 << 10)) + zstd("a") + skippableFrame(bound - (64 << 10)) + zstd("b") +
             repeated(emptyZstd, bound - (64 << 10)),
         "ab", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decodeServed(c.wire, c.enc);
        if (c.error.empty()) {
            EXPECT_EQ(d.err, io::ErrEOF) << d.err.Message();
            EXPECT_TRUE(d.out == c.decoded) << d.out.size() << " bytes decoded of " << c.decoded.size();
            continue;
        }
        EXPECT_EQ(d.err.Message(), c.error);
        EXPECT_EQ(d.out, "");
        // The bound, the decoder's input buffer and one piece of the body.
        EXPECT_GT(d.served, bound);
        EXPECT_LE(d.served, bound + (128 << 10));
    }
}

// A zstd frame's window is at most 8 MiB: a frame that names a larger one is
// refused with its window and the bound, before anything of it is decoded;
// a window of 8 MiB decodes, also when its data reaches back all of it.
TEST(DecodeStream, ZstdWindowIsBounded) {
    const std::string reachBack = repeated(noise(4 << 20), 12 << 20);
    const std::string refused16 = "zstd: frame window of 16777216 bytes is larger than the bound of 8388608 bytes";
    struct Case {
        std::string name;
        std::string wire;
        std::string decoded;  // when error is empty
        std::string error;
    } cases[] = {
        {"a window of 8 MiB whose data repeats 4 MiB back", zstdWithWindow(reachBack, 23), reachBack, ""},
        {"a window of 1 KiB", zstdRawFrame(windowDescriptor(10), "small\n"), "small\n", ""},
        {"a window of 8 MiB written by hand", zstdRawFrame(windowDescriptor(23), "x"), "x", ""},
        {"a window of 16 MiB", zstdRawFrame(windowDescriptor(24), "x"), "", refused16},
        {"a window of 9 MiB, one eighth past the bound", zstdRawFrame(windowDescriptor(23, 1), "x"), "",
         "zstd: frame window of 9437184 bytes is larger than the bound of 8388608 bytes"},
        {"a window of 2 GiB", zstdRawFrame(windowDescriptor(31), "x"), "",
         "zstd: frame window of 2147483648 bytes is larger than the bound of 8388608 bytes"},
        // Its header split over the body's pieces of 7 bytes.
        {"a window of 16 MiB after a skippable frame", skippableFrame(3) + zstdRawFrame(windowDescriptor(24), "x"), "",
         refused16},
        // A frame refused after output: the output stands.
        {"a window of 16 MiB after a frame that decodes", zstd("first\n") + zstdRawFrame(windowDescriptor(24), "x"),
         "first\n", refused16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = decodeAll(c.wire, "zstd");
        if (c.error.empty()) {
            EXPECT_EQ(err, io::ErrEOF) << err.Message();
            EXPECT_TRUE(out == c.decoded) << out.size() << " bytes decoded of " << c.decoded.size();
            continue;
        }
        EXPECT_EQ(err.Message(), c.error);
        EXPECT_EQ(out, c.decoded);
    }
}

// A decoder's own failure before its first byte of output says so, through
// any wrapping; a failure after output, its source's failure, and the end
// of a body cut short do not.
TEST(DecodeStream, FailureBeforeOutputIsMarked) {
    const Error failure = New("spool read failed");
    const std::string data = sample(3000);
    struct Case {
        std::string name;
        std::string enc;
        std::string wire;
        Error end;
        bool beforeOutput;
    } cases[] = {
        {"a gzip body that is no gzip", "gzip", data, io::ErrEOF, true},
        {"a zstd body that is no zstd", "zstd", data, io::ErrEOF, true},
        {"a zstd frame past the window bound", "zstd", zstdRawFrame(windowDescriptor(24), data), io::ErrEOF, true},
        {"a gzip file name past the bound on input without output", "gzip",
         gzipWithField("x", kFlagName, std::string(2 << 20, 'n') + '\0'), io::ErrEOF, true},
        {"zstd skippable frames past that bound", "zstd", repeated(skippableFrame(0), 2 << 20), io::ErrEOF, true},
        {"a gzip member, then no gzip", "gzip", gzip(data) + "junk", io::ErrEOF, false},
        {"a zstd frame, then one past the window bound", "zstd", zstd(data) + zstdRawFrame(windowDescriptor(24), data),
         io::ErrEOF, false},
        {"a source that fails within the gzip header", "gzip", gzip(data).substr(0, 5), failure, false},
        {"a gzip header cut short", "gzip", gzip(data).substr(0, 5), io::ErrEOF, false},
        {"an empty zstd body", "zstd", "", io::ErrEOF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = decodeAll(c.wire, c.enc, c.end);
        ASSERT_TRUE(err);
        EXPECT_EQ(FailedBeforeOutput(err), c.beforeOutput) << err.Message();
        EXPECT_EQ(FailedBeforeOutput(Errorf("json: read error: %w", err)), c.beforeOutput);
        if (c.beforeOutput) {
            EXPECT_EQ(out, "");
        }
    }
    EXPECT_FALSE(FailedBeforeOutput(Error()));
}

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
    EXPECT_EQ(other->reads, 0);
}

// A decoder reads nothing of its body before its first Read, so that a body
// closed unread is not read; a bad gzip header is that Read's error.
TEST(DecodeStream, NothingIsReadBeforeTheFirstRead) {
    for (std::string enc : {"gzip", "zstd"}) {
        SCOPED_TRACE(enc);
        auto owned = std::make_unique<pieceBody>("not gzip at all, no");
        auto* raw = owned.get();
        std::unique_ptr<io::ReadCloser> body = std::move(owned);
        auto r = DecodeStream(body, enc);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(raw->reads, 0);
        char buf[100];
        io::IOResult res = (*r)->Read(buf, sizeof buf);
        EXPECT_EQ(res.n, 0u);
        EXPECT_EQ(res.err.Message(), enc == "gzip" ? "gzip: invalid header" : "zstd: Unknown frame descriptor");
        EXPECT_GT(raw->reads, 0);
        EXPECT_FALSE((*r)->Close());
        EXPECT_EQ(raw->closed, 1);
    }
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

    // An empty gzip body ends before its header: no valid gzip stream.
    auto [out4, err4] = decodeAll("", "gzip");
    EXPECT_EQ(out4, "");
    EXPECT_EQ(err4, io::ErrUnexpectedEOF) << err4.Message();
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
    auto [out, err] = decodeAll(gzip(data).substr(0, 5), "gzip");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, io::ErrUnexpectedEOF) << err.Message();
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
        // A failure while the gzip header is read, also when part of the
        // header came with it.
        for (size_t headerBytes : {0, 5}) {
            SCOPED_TRACE(headerBytes);
            auto [none, err] = decodeAll(gzip(data).substr(0, headerBytes), "gzip", failure, withLastPiece);
            EXPECT_EQ(none, "");
            EXPECT_EQ(err, failure) << err.Message();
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
