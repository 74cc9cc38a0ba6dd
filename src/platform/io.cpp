/*
 * Implements the streams. ReadFull and ReadAll loop over Read. ReadAtMost and BoundedReader stop a
 * body at limit bytes and read exactly one byte more to tell whether it goes on. ReceivedCounter
 * counts the encoded bytes under a decoder into a shared ReceivedBytes, whose bound the bounding
 * read sets first. FdWriter, and the Stdout and Stderr writers, write through WriteAllToFd.
 */
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/text.h"

namespace platform::io {

const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");
const Error ErrClosed = New("read/write on closed stream");

IOResult ReadFull(Reader& r, char* buf, size_t len) {
    size_t total = 0;
    while (total < len) {
        IOResult res = r.Read(buf + total, len - total);
        total += res.n;
        if (res.err) {
            // A read that filled buf succeeds even when it also reported an end, so an end
            // arriving with the last bytes is not a failure.
            if (total >= len) return {total, Error()};
            if (Is(res.err, ErrEOF)) return {total, total == 0 ? ErrEOF : ErrUnexpectedEOF};
            return {total, res.err};
        }
    }
    return {total, Error()};
}

Result<std::string> ReadAll(Reader& r) {
    std::string out;
    char buf[32 * 1024];
    for (;;) {
        IOResult res = r.Read(buf, sizeof buf);
        out.append(buf, res.n);
        if (res.err) {
            // The end is matched by ==, not Is: only ErrEOF itself makes the read a success.
            if (res.err == ErrEOF) return out;
            return res.err;
        }
    }
}

const Error ErrReceivedBound = New("more bytes received than the bound");

IOResult ReceivedCounter::Read(char* buf, size_t len) {
    if (len == 0) return {};
    const uint64_t room = received_->Room();
    if (room == 0) return {0, ErrReceivedBound};
    // The request never goes past the bound plus one byte. With bound 100 and 95 counted, room is
    // 6, so a 64-byte request becomes 6.
    IOResult r = r_.Read(buf, static_cast<size_t>(std::min<uint64_t>(len, room)));
    received_->Add(r.n);
    return r;
}

LimitedRead ReadAtMost(Reader& r, size_t limit, ReceivedBytes* received) {
    if (received) received->Bound(limit);
    LimitedRead out;
    // With limit 100, at most 101 bytes are read, and the 101st is what sets More.
    const size_t want = limit + 1;
    char buf[32 * 1024];
    bool receivedPast = false;
    while (out.Data.size() < want) {
        IOResult res = r.Read(buf, std::min(sizeof buf, want - out.Data.size()));
        out.Data.append(buf, res.n);
        // This is checked before res.err, so a source that passed its received bound ends as More
        // rather than as its failure.
        if (received && received->Exceeded()) {
            receivedPast = true;
            break;
        }
        if (res.err) {
            if (res.err != ErrEOF) out.Err = res.err;
            break;
        }
    }
    out.More = receivedPast || out.Data.size() > limit;
    // Longer than the limit is the finding, whether or not the read that
    // showed it also failed.
    if (out.More) out.Err = Error();
    return out;
}

IOResult BoundedReader::Read(char* buf, size_t len) {
    if (len == 0) return {};
    if (end_) return {0, end_};
    // A limit of 0 probes at once.
    if (left_ == 0) return {0, probe()};
    IOResult r = r_.Read(buf, std::min(len, left_));
    left_ -= r.n;
    if (received_ && received_->Exceeded()) {
        end_ = exceeded_;
        return {r.n, end_};
    }
    if (r.err || left_ > 0) return r;
    // The read that reaches the limit without error probes at once, so its bytes come with
    // exceeded_ or r's end.
    return {r.n, probe()};
}

Error BoundedReader::probe() {
    char past;
    IOResult r = r_.Read(&past, 1);
    // The probed byte is discarded; any byte past the limit, or received bytes past the bound,
    // make exceeded_ the lasting end.
    if (r.n > 0 || (received_ && received_->Exceeded())) end_ = exceeded_;
    else end_ = r.err;  // none only from a source that breaks the contract: asked again next time
    return end_;
}

IOResult StringReader::Read(char* buf, size_t len) {
    if (len == 0) return {};
    if (pos_ >= data_.size()) return {0, ErrEOF};
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
}

FdWriteResult WriteAllToFd(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // n counts the bytes that reached fd before the failure.
            return {done, errno};
        }
        done += static_cast<size_t>(n);
    }
    return {done, 0};
}

IOResult FdWriter::Write(std::string_view data) {
    FdWriteResult written = WriteAllToFd(fd_, data);
    if (written.code != 0) return {written.n, Errorf("write: %s", std::strerror(written.code))};
    return {written.n, Error()};
}

Writer& Stdout() {
    // Built once, on the first call.
    static FdWriter w(1);
    return w;
}

Writer& Stderr() {
    static FdWriter w(2);
    return w;
}

}  // namespace platform::io
