/*
 * Implements BufferedReader as a fixed buffer whose unread bytes lie between start_ and end_. Read
 * and ReadUntil serve bytes from that window and call fill when it runs dry. A source error is
 * held in err_ and handed out once, after the bytes buffered before it.
 */
#include "platform/bufio.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::io {

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), buf_(std::max<size_t>(size, 16)) {}

void BufferedReader::fill() {
    // Moves the unread bytes to the front so the whole free tail is available to the next read.
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A reader that keeps returning nothing is given a few chances only.
    for (int i = 0; i < 100 && end_ < buf_.size(); ++i) {
        IOResult r = src_.Read(buf_.data() + end_, buf_.size() - end_);
        end_ += r.n;
        if (r.err) {
            err_ = r.err;
            return;
        }
        // One read that yields data is enough. After 100 empty reads with no error, fill sets its
        // own error.
        if (r.n > 0) return;
    }
    if (end_ == start_) err_ = New("multiple Read calls return no data or error");
}

IOResult BufferedReader::Read(char* buf, size_t len) {
    if (len == 0) return {};
    if (start_ == end_) {
        if (err_) {
            Error e = err_;
            err_ = Error();
            return {0, e};
        }
        // Large reads bypass the buffer.
        if (len >= buf_.size()) {
            IOResult r = src_.Read(buf, len);
            return r;
        }
        fill();
        if (start_ == end_) {
            Error e = err_;
            err_ = Error();
            return {0, e};
        }
    }
    size_t n = std::min(len, end_ - start_);
    std::memcpy(buf, buf_.data() + start_, n);
    start_ += n;
    return {n, Error()};
}

Error BufferedReader::ReadUntil(char delim, std::string& out) {
    return ReadUntil(delim, out, std::numeric_limits<size_t>::max());
}

Error BufferedReader::ReadUntil(char delim, std::string& out, size_t max) {
    for (;;) {
        if (out.size() >= max) return Error();
        const char* b = buf_.data() + start_;
        // look is capped at max minus out's size, so out never grows beyond max.
        size_t look = std::min(end_ - start_, max - out.size());
        if (const void* p = std::memchr(b, delim, look)) {
            size_t n = static_cast<const char*>(p) - b + 1;
            out.append(b, n);
            start_ += n;
            return Error();
        }
        out.append(b, look);
        start_ += look;
        // Bytes remain only when max cut the scan short; out then does not end in delim.
        if (start_ < end_) return Error();
        start_ = end_ = 0;
        if (err_) {
            Error e = err_;
            err_ = Error();
            return e;
        }
        fill();
    }
}

}  // namespace platform::io
