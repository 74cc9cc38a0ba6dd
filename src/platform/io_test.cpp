#include "platform/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace platform::io {
namespace {

// A source of size bytes given out a few at a time, which fails instead of
// ending when failure is set.
class trickle : public Reader {
public:
    trickle(size_t size, Error failure = Error()) : left_(size), failure_(std::move(failure)) {}
    IOResult Read(char* buf, size_t len) override {
        if (left_ == 0) return {0, failure_ ? failure_ : ErrEOF};
        size_t n = std::min({len, left_, size_t{7}});
        std::fill(buf, buf + n, 'x');
        left_ -= n;
        given_ += n;
        return {n, Error()};
    }
    size_t given() const { return given_; }

private:
    size_t left_;
    size_t given_ = 0;
    Error failure_;
};

TEST(ReadAtMost, ReadsToTheLimitAndOneBytePast) {
    const Error cut = New("connection reset");
    struct tc {
        size_t size;
        Error failure;
        size_t data;  // bytes in Data
        bool more;
        bool failed;
    };
    const tc cases[] = {
        {0, Error(), 0, false, false},
        {99, Error(), 99, false, false},
        {100, Error(), 100, false, false},
        {101, Error(), 101, true, false},
        {1 << 20, Error(), 101, true, false},
        {50, cut, 50, false, true},
        {100, cut, 100, false, true},
        // The failure lies past the byte that shows the source is longer.
        {101, cut, 101, true, false},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.failure ? " failing" : ""));
        trickle source(c.size, c.failure);
        LimitedRead got = ReadAtMost(source, 100);
        EXPECT_EQ(got.Data, std::string(c.data, 'x'));
        EXPECT_EQ(got.More, c.more);
        if (c.failed) {
            EXPECT_EQ(got.Err, cut);
        } else {
            EXPECT_FALSE(got.Err);
        }
        // Nothing past the byte that tells is taken from the source.
        EXPECT_LE(source.given(), 101u);
    }
}

TEST(BoundedReader, GivesTheLimitThenSaysTheStreamGoesOn) {
    const Error cut = New("connection reset");
    const Error tooLarge = New("larger than 100 bytes");
    struct tc {
        size_t size;
        Error failure;
        Error end;  // what ends the reading
    };
    const tc cases[] = {
        {0, Error(), ErrEOF},
        {99, Error(), ErrEOF},
        {100, Error(), ErrEOF},
        {101, Error(), tooLarge},
        {1 << 20, Error(), tooLarge},
        {50, cut, cut},
        {100, cut, cut},
        {101, cut, tooLarge},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.failure ? " failing" : ""));
        trickle source(c.size, c.failure);
        BoundedReader r(source, 100, tooLarge);
        std::string got;
        Error end;
        char buf[64];
        // The read that reaches the limit already tells whether more follows.
        while (!end) {
            IOResult res = r.Read(buf, sizeof buf);
            got.append(buf, res.n);
            end = res.err;
            if (got.size() == 100) {
                EXPECT_TRUE(end);
            }
        }
        EXPECT_EQ(got, std::string(std::min<size_t>(c.size, 100), 'x'));
        EXPECT_EQ(end, c.end);
        // The end stays, and nothing past the byte that tells is taken.
        EXPECT_EQ(r.Read(buf, sizeof buf).err, c.end);
        EXPECT_LE(source.given(), 101u);
    }
}

// Stands for a decoder: gives one byte for every `every` bytes it takes
// from its source, taking as many as it needs for one, and passes its
// source's end or failure on as the very same value.
class thinning : public Reader {
public:
    thinning(Reader& src, size_t every) : src_(src), every_(every) {}
    IOResult Read(char* buf, size_t len) override {
        if (len == 0) return {};
        char in[64];
        while (!err_) {
            IOResult r = src_.Read(in, std::min(sizeof in, every_ - pending_));
            pending_ += r.n;
            err_ = r.err;
            if (pending_ == every_) {
                pending_ = 0;
                buf[0] = 'y';
                return {1, Error()};
            }
        }
        return {0, err_};
    }

private:
    Reader& src_;
    size_t every_;
    size_t pending_ = 0;
    Error err_;
};

// A body read through a decoder stops at its bound of bytes received,
// whatever it decodes to, as it stops past its bound of decoded bytes; a
// body within the bound of both is read whole.
TEST(ReceivedBytes, BoundTheBytesTakenUnderADecoder) {
    const Error cut = New("connection reset");
    const Error tooLarge = New("larger than 100 bytes");
    struct tc {
        size_t size;  // bytes received
        size_t every;  // bytes received per byte decoded
        Error failure;
        bool more;  // the body goes on past the bound
    };
    const tc cases[] = {
        {100, 10, Error(), false},
        {101, 10, Error(), true},
        {1 << 20, 10, Error(), true},
        {1 << 20, 1 << 20, Error(), true},  // decodes to nothing within the bound
        {50, 10, cut, false},
        {101, 10, cut, true},
        {100, 1, Error(), false},
        {101, 1, Error(), true},  // past the decoded bound, as before
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.every) + (c.failure ? " failing" : ""));
        const std::string decoded(std::min<size_t>(c.size, 101) / c.every, 'y');
        {
            trickle source(c.size, c.failure);
            auto received = std::make_shared<ReceivedBytes>();
            ReceivedCounter counter(source, received);
            thinning decoder(counter, c.every);
            LimitedRead got = ReadAtMost(decoder, 100, received.get());
            EXPECT_EQ(got.More, c.more);
            EXPECT_EQ(got.Data, decoded.substr(0, std::min<size_t>(decoded.size(), 101)));
            EXPECT_EQ(got.Err, c.more || !c.failure ? Error() : c.failure);
            EXPECT_LE(source.given(), 101u);
            EXPECT_EQ(received->Count(), source.given());
        }
        {
            trickle source(c.size, c.failure);
            auto received = std::make_shared<ReceivedBytes>();
            ReceivedCounter counter(source, received);
            thinning decoder(counter, c.every);
            BoundedReader r(decoder, 100, tooLarge, received.get());
            std::string got;
            IOResult res;
            char buf[64];
            while (!res.err) {
                res = r.Read(buf, sizeof buf);
                got.append(buf, res.n);
            }
            EXPECT_EQ(res.err, c.more ? tooLarge : c.failure ? c.failure : ErrEOF);
            EXPECT_EQ(r.Read(buf, sizeof buf).err, res.err);
            EXPECT_LE(source.given(), 101u);
        }
    }
}

}  // namespace
}  // namespace platform::io
