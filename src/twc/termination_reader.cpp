#include "twc/termination_reader.h"

#include <cstring>

#include "platform/json/document.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace twc {

using platform::Error;
using platform::io::ErrEOF;
using platform::io::IOResult;

namespace {


using platform::json::MemberIs;
using platform::json::Tokenizer;

Error decodeTerminationRecord(Tokenizer& t, std::optional<std::string>& type, std::optional<bool>& complete,
                              std::optional<std::string>& cursor) {
    return platform::json::DecodeObject(t, "termination record", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "$type")) return platform::json::DecodeText(v, "$type", type);
        if (MemberIs(k, "complete")) return platform::json::DecodeBool(v, "complete", complete);
        if (MemberIs(k, "nextcursor")) return platform::json::DecodeText(v, "nextCursor", cursor);
        return v.Skip();
    });
}

}  // namespace

bool isBlankLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if (!platform::IsSpaceRune(c)) return false;
            ++i;
            continue;
        }
        auto [r, n] = platform::DecodeRune(line.substr(i));
        if (n <= 1 || !platform::IsSpaceRune(r)) return false;
        i += n;
    }
    return true;
}

TerminationRecordReader::TerminationRecordReader(platform::io::Reader& r) {
    auto* br = dynamic_cast<platform::io::BufferedReader*>(&r);
    if (br && br->Size() >= 4096) {
        reader_ = br;
    } else {
        own_ = std::make_unique<platform::io::BufferedReader>(r, 4096);
        reader_ = own_.get();
    }
}

std::unique_ptr<TerminationRecordReader> NewTerminationRecordReader(platform::io::Reader& r) {
    return std::make_unique<TerminationRecordReader>(r);
}

namespace {

// Pieces of an over-long line are handed on in this size.
constexpr size_t kLongLinePiece = 64 * 1024;

// Drops the white space at the front of a line that has been blank so far,
// keeping a last character that may still be cut off. False when the line
// holds something else.
bool dropBlankPrefix(std::string& line) {
    for (size_t cut = 0; cut <= 3 && cut < line.size(); ++cut) {
        if (isBlankLine(std::string_view(line).substr(0, line.size() - cut))) {
            line.erase(0, line.size() - cut);
            return true;
        }
    }
    return line.empty();
}

}  // namespace

IOResult TerminationRecordReader::Read(char* buf, size_t len) {
    if (len == 0) return {};
    while (pendingPos_ >= pendingLine_.size() && !readErr_) {
        if (passingLongLine_) {
            passLongLine();
        } else {
            readLine();
        }
    }
    size_t n = std::min(len, pendingLine_.size() - pendingPos_);
    std::memcpy(buf, pendingLine_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ >= pendingLine_.size()) {
        pendingLine_.clear();
        pendingPos_ = 0;
        return {n, readErr_};
    }
    return {n, Error()};
}

void TerminationRecordReader::readLine() {
    Error err = reader_->ReadUntil('\n', line_, kMaxTerminationRecordBytes);
    if (!err && (line_.empty() || line_.back() != '\n')) {
        // As long as a termination record may be, and no line end yet.
        if (dropBlankPrefix(line_)) return;
        // Not the termination record, so not the last line: the line held
        // back is released with this one, and the rest follows as it comes.
        pendingLine_.swap(lastLine_);
        pendingLine_ += line_;
        pendingPos_ = 0;
        lastLine_.clear();
        line_.clear();
        passingLongLine_ = true;
        return;
    }
    if (!isBlankLine(line_)) {
        // The buffers change places, so that their room serves again.
        pendingLine_.swap(lastLine_);
        pendingPos_ = 0;
        lastLine_.swap(line_);
    }
    line_.clear();
    finish(err);
}

void TerminationRecordReader::passLongLine() {
    pendingLine_.clear();
    pendingPos_ = 0;
    Error err = reader_->ReadUntil('\n', pendingLine_, kLongLinePiece);
    if (!pendingLine_.empty() && pendingLine_.back() == '\n') passingLongLine_ = false;
    if (!err) return;
    passingLongLine_ = false;
    // What came with a failure is never passed on.
    if (err != ErrEOF) pendingLine_.clear();
    finish(err);
}

void TerminationRecordReader::finish(Error err) {
    readErr_ = err;
    if (err != ErrEOF) return;
    auto cursor = parseTerminationRecord(lastLine_);
    if (!cursor.ok()) readErr_ = cursor.error();
    else nextCursor_ = *cursor;
    lastLine_.clear();
}

platform::Result<std::string> parseTerminationRecord(std::string_view line) {
    if (line.empty()) return platform::New("tidewell response has no termination record");
    std::optional<std::string> type, cursor;
    std::optional<bool> complete;
    Error e = platform::json::DecodeDocument(
        line, [&](Tokenizer& t) { return decodeTerminationRecord(t, type, complete, cursor); },
        platform::json::ByteOrderMark::Refuse);
    if (e) return platform::Errorf("invalid tidewell termination record: %w", e);
    if (!type || *type != "metadata") return platform::New("tidewell response has no termination record");
    if (!complete || !*complete) return platform::New("tidewell response did not complete successfully");
    return cursor.value_or("");
}

}  // namespace twc
