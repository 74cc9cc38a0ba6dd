// OutsideText: a name that a server sent (a table or field name), kept with
// its bytes exactly as they came and shown only in a harmless form.
//
// Formatting it (Sprintf, Errorf, log::Printf, the << of a stream) gives
// String(): one line without control or format characters, cut to
// kOutsideTextBytes with the whole length, so that a name can neither drive
// the terminal, start a line that looks like the program's own, nor grow a
// line with its size. There is no implicit way to the raw bytes: whatever
// must have them exactly (SQL identifiers, request paths, map keys, the
// database) asks Raw() by name.
#pragma once

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace platform {

class OutsideText {
public:
    OutsideText() = default;
    OutsideText(std::string raw) : raw_(std::move(raw)) {}
    OutsideText(std::string_view raw) : raw_(raw) {}
    OutsideText(const char* raw) : raw_(raw ? raw : "") {}

    // The bytes as the server sent them.
    const std::string& Raw() const { return raw_; }
    // The form for a line of text (ShowOutside).
    std::string String() const;

    bool empty() const { return raw_.empty(); }

    friend bool operator==(const OutsideText&, const OutsideText&) = default;
    friend auto operator<=>(const OutsideText&, const OutsideText&) = default;

private:
    std::string raw_;
};

std::ostream& operator<<(std::ostream& os, const OutsideText& t);

}  // namespace platform
