// The reader that passes a decoded stream on without its termination
// record, checks that record at the end and gives the next page's cursor.
//
// A stream body is lines of JSON records; blank lines are ignored; the last
// non-blank line must be {"$type":"metadata","complete":true} with an
// optional "nextCursor". Not safe for concurrent use.
//
// Memory stays bounded whatever the stream holds: only a line that can still
// be the termination record is held back, and that record is at most
// kMaxTerminationRecordBytes long. A longer line is passed on as it arrives
// (the line before it with it), so a record of any length streams through;
// when such a line is the last one, the stream has no termination record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/bufio.h"
#include "platform/errors.h"
#include "platform/io.h"

namespace twc {

// The longest line that is still read as a termination record, line end
// included; far more than a record with any cursor needs.
constexpr size_t kMaxTerminationRecordBytes = 1 << 20;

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
    // Reads the next line, or as much of it as can still be the termination
    // record; fills pendingLine_ or readErr_ when that settles something.
    void readLine();
    // Hands on the next piece of a line too long to be held back.
    void passLongLine();
    // The read's error, checked against the held-back line at the end.
    void finish(platform::Error err);

    std::unique_ptr<platform::io::BufferedReader> own_;
    platform::io::BufferedReader* reader_;
    std::string line_;      // the line being read, while it may be held back
    std::string lastLine_;  // the last non-blank line, held back
    std::string pendingLine_;
    size_t pendingPos_ = 0;
    bool passingLongLine_ = false;
    platform::Error readErr_;
    std::string nextCursor_;
};

std::unique_ptr<TerminationRecordReader> NewTerminationRecordReader(platform::io::Reader& r);

// Checks the held-back last line; gives its cursor or the error.
platform::Result<std::string> parseTerminationRecord(std::string_view line);

// True when the line holds only white space.
bool isBlankLine(std::string_view line);

}  // namespace twc
