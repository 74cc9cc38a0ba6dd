#include "twc/termination_reader.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/utf8.h"
#include "twc/json_decode.h"

namespace twc {

using platform::Error;
using platform::io::ErrEOF;
using platform::io::IOResult;

namespace {


Error decodeTerminationRecord(const json& doc, std::optional<std::string>& type, std::optional<bool>& complete,
                              std::optional<std::string>& cursor) {
    return forEachMember(doc, "termination record", [&](const std::string& k, const json& v) -> Error {
        if (k == "$type") return decodeOptString(v, "$type", type);
        if (k == "complete") return decodeOptBool(v, "complete", complete);
        if (k == "nextcursor") return decodeOptString(v, "nextCursor", cursor);
        return Error();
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

IOResult TerminationRecordReader::Read(char* buf, size_t len) {
    if (len == 0) return {};
    while (pendingPos_ >= pendingLine_.size() && !readErr_) {
        std::string line;
        Error err = reader_->ReadUntil('\n', line);
        if (!isBlankLine(line)) {
            pendingLine_ = std::move(lastLine_);
            pendingPos_ = 0;
            lastLine_ = std::move(line);
        }
        readErr_ = err;
        if (err == ErrEOF) {
            auto cursor = parseTerminationRecord(lastLine_);
            if (!cursor.ok()) readErr_ = cursor.error();
            else nextCursor_ = *cursor;
            lastLine_.clear();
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

platform::Result<std::string> parseTerminationRecord(std::string_view line) {
    if (line.empty()) return platform::New("tidewell response has no termination record");
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(line.begin(), line.end());
    } catch (const nlohmann::json::exception& e) {
        return platform::Errorf("invalid tidewell termination record: %w", jsonError(e));
    }
    std::optional<std::string> type, cursor;
    std::optional<bool> complete;
    if (Error e = decodeTerminationRecord(doc, type, complete, cursor)) {
        return platform::Errorf("invalid tidewell termination record: %w", e);
    }
    if (!type || *type != "metadata") return platform::New("tidewell response has no termination record");
    if (!complete || !*complete) return platform::New("tidewell response did not complete successfully");
    return cursor.value_or("");
}

}  // namespace twc
