// The reader that passes a decoded stream on without its termination
// record, checks that record at the end and gives the next page's cursor.
//
// A stream body is lines of JSON records; blank lines are ignored; the last
// non-blank line must be {"$type":"metadata","complete":true} with an
// optional "nextCursor". Not safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/bufio.h"
#include "platform/errors.h"
#include "platform/io.h"

namespace twc {

class TerminationRecordReader : public platform::io::Reader {
public:
    // Reads r through a buffer of 4096 bytes, or through r itself when it is
    // a buffered reader with at least that much buffer. r must outlive it.
    explicit TerminationRecordReader(platform::io::Reader& r);

    // Every non-blank line but the last, line end included, in order; then
    // io::ErrEOF when the last line was a valid termination record, else the
    // termination-record error; a source failure as that very value. Errors
    // stick.
    platform::io::IOResult Read(char* buf, size_t len) override;

    // The termination record's cursor, once the end has been reached with a
    // valid record; empty before and when it has none.
    const std::string& NextCursor() const { return nextCursor_; }

private:
    std::unique_ptr<platform::io::BufferedReader> own_;
    platform::io::BufferedReader* reader_;
    std::string lastLine_;
    std::string pendingLine_;
    size_t pendingPos_ = 0;
    platform::Error readErr_;
    std::string nextCursor_;
};

std::unique_ptr<TerminationRecordReader> NewTerminationRecordReader(platform::io::Reader& r);

// Checks the held-back last line; gives its cursor or the error.
platform::Result<std::string> parseTerminationRecord(std::string_view line);

// True when the line holds only white space.
bool isBlankLine(std::string_view line);

}  // namespace twc
