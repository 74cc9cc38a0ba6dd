// A buffered reader over any Reader, with line reading.
//
// Not safe for concurrent use. The source's errors are passed on as the very
// same values, after the bytes read before them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/io.h"

namespace platform::io {

class BufferedReader : public Reader {
public:
    static constexpr size_t kDefaultSize = 4096;

    // Reads from src, which must outlive the reader; size is at least 16.
    explicit BufferedReader(Reader& src, size_t size = kDefaultSize);

    IOResult Read(char* buf, size_t len) override;

    // Appends to out everything up to and including the next delim. At the
    // end of the data or on a failure it appends what remains and returns
    // that error (ErrEOF at the end); an empty error means delim was found.
    Error ReadUntil(char delim, std::string& out);

    // The same, but it stops early once out holds max bytes in all: then it
    // returns no error and out does not end in delim.
    Error ReadUntil(char delim, std::string& out, size_t max);

    // The size of the buffer.
    size_t Size() const { return buf_.size(); }
    // Bytes buffered and not yet read.
    size_t Buffered() const { return end_ - start_; }

private:
    void fill();

    Reader& src_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
    Error err_;
};

}  // namespace platform::io
