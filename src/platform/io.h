// Go-shaped streams. A Reader returns the bytes it read and an error, and may
// return both: n > 0 together with ErrEOF is allowed. ErrEOF marks the normal
// end of data, ErrUnexpectedEOF a stream cut off inside a unit. Readers that
// wrap readers pass their source's error on as the very same value, so that
// callers can match it with Is().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform::io {

// The end of the data ("EOF"); compared by identity.
extern const Error ErrEOF;
// A stream that ended inside a unit ("unexpected EOF"); compared by identity.
extern const Error ErrUnexpectedEOF;
// A read or write on a closed stream.
extern const Error ErrClosed;

struct IOResult {
    size_t n = 0;
    Error err;
};

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to len bytes into buf. Returns 0 bytes only with an error, but
    // for len == 0.
    virtual IOResult Read(char* buf, size_t len) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of data or returns an error saying why not.
    virtual IOResult Write(std::string_view data) = 0;
};

class Closer {
public:
    virtual ~Closer() = default;
    virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

// Reads until len bytes are in buf. A stream that ends before the first byte
// gives ErrEOF, one that ends later ErrUnexpectedEOF.
IOResult ReadFull(Reader& r, char* buf, size_t len);

// Reads until ErrEOF; that end is not an error.
Result<std::string> ReadAll(Reader& r);

// The bytes that a body read through a decoder has taken from its source
// (the encoded bytes received), and the bound on them. The source side
// counts into it and gives at most one byte past the bound, the one that
// shows the body goes on; a read that bounds the decoded body (ReadAtMost,
// BoundedReader) sets the bound to its own and fails as past its own once
// more was taken. A body that decodes to little or nothing thus still stops
// at its bound of bytes received. Belongs to the body's thread, as the body.
class ReceivedBytes {
public:
    uint64_t Count() const { return count_; }
    // More than the bound was taken.
    bool Exceeded() const { return count_ > limit_; }
    // What the source may still take: up to the bound and one byte past it.
    uint64_t Room() const {
        if (Exceeded()) return 0;
        const uint64_t left = limit_ - count_;
        return left == UINT64_MAX ? left : left + 1;
    }
    void Add(uint64_t n) { count_ += n; }
    // Replaces the bound: each bounded read sets its own.
    void Bound(uint64_t limit) { limit_ = limit; }

private:
    uint64_t count_ = 0;
    uint64_t limit_ = UINT64_MAX;
};

// The failure of a source that has given a byte past its ReceivedBytes
// bound ("more bytes received than the bound"). The read that set the bound
// reports its own finding in its place.
extern const Error ErrReceivedBound;

// The source side of a body read through a decoder: reads r, counts into
// received, and keeps to its bound (past it ErrReceivedBound). r's own end
// or failure is passed on as the very same value. r must outlive the reader.
class ReceivedCounter : public Reader {
public:
    ReceivedCounter(Reader& r, std::shared_ptr<ReceivedBytes> received) : r_(r), received_(std::move(received)) {}
    IOResult Read(char* buf, size_t len) override;

private:
    Reader& r_;
    std::shared_ptr<ReceivedBytes> received_;
};

// What ReadAtMost read.
struct LimitedRead {
    // The bytes read: the whole stream, or, with More, its first limit + 1
    // bytes (the one past the limit is the byte that showed the stream goes
    // on), or less when the bytes received passed the limit first.
    std::string Data;
    // The stream goes on past the limit; the rest is left unread.
    bool More = false;
    // The failure that ended the stream within the limit; never ErrEOF.
    Error Err;
};

// Reads until ErrEOF, a failure or one byte past limit, whichever comes
// first: for bodies from outside, which must cost no more memory than their
// use needs whatever their size. For a body read through a decoder,
// received is what it took from its source: the limit bounds those bytes
// too, and a body that took more than limit goes on (More) whatever it
// decoded to.
LimitedRead ReadAtMost(Reader& r, size_t limit, ReceivedBytes* received = nullptr);

// A reader of r that gives at most limit bytes of it and then, when r goes
// on, the error exceeded instead of an end: for bodies from outside that are
// decoded as they arrive, which must stop at a bound and say so rather than
// take a cut body for a whole one. Of r it reads at most limit + 1 bytes.
// Whether r goes on is asked as soon as the limit is reached, together with
// the read that reaches it, so that a caller never makes room for data past
// the bound. r's own end or failure is passed on as the very same value.
// For a body read through a decoder, received is what it took from its
// source: past limit bytes of those the reader fails with exceeded as well,
// whatever they decoded to. r and received must outlive the reader.
class BoundedReader : public Reader {
public:
    BoundedReader(Reader& r, size_t limit, Error exceeded, ReceivedBytes* received = nullptr)
        : r_(r), left_(limit), exceeded_(std::move(exceeded)), received_(received) {
        if (received_) received_->Bound(limit);
    }
    IOResult Read(char* buf, size_t len) override;

private:
    // Reads one byte past the limit, to tell whether r goes on.
    Error probe();

    Reader& r_;
    size_t left_;
    Error exceeded_;
    ReceivedBytes* received_;
    Error end_;  // sticky once the limit is reached: exceeded_, or r's end
};

// A reader over a text it owns.
class StringReader : public Reader {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    IOResult Read(char* buf, size_t len) override;

private:
    std::string data_;
    size_t pos_ = 0;
};

// A writer that appends to a text.
class StringWriter : public Writer {
public:
    IOResult Write(std::string_view data) override {
        text_.append(data);
        return {data.size(), Error()};
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Writes all of data to the descriptor fd, going on after a short write and
// after a signal interrupted the call. n says how much reached fd; code is
// the errno that stopped the writing, 0 when all of data went. The writers
// on descriptors word the failure themselves.
struct FdWriteResult {
    size_t n = 0;
    int code = 0;
};
FdWriteResult WriteAllToFd(int fd, std::string_view data);

// A writer to a file descriptor it does not own (standard output, say).
class FdWriter : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    IOResult Write(std::string_view data) override;
    int Fd() const { return fd_; }

private:
    int fd_;
};

Writer& Stdout();
Writer& Stderr();

}  // namespace platform::io
