// Whole JSON documents read into records, on the streaming tokenizer.
//
// Every document the program reads (server answers, the termination record,
// the certificate service's answer, the advisories) goes through here, so
// that all of them follow the tokenizer's rules:
//   - invalid UTF-8 inside texts comes out as U+FFFD;
//   - every member is handed on in document order, duplicates included, so a
//     record that stores each member as it comes keeps the last one;
//   - a member the record does not know is skipped without being held,
//     however long or deep it is;
//   - nesting deeper than the tokenizer's limit is refused at once.
// Nothing is read whole into memory first: a document is decoded as its
// bytes arrive.
//
// Member names are matched by the record's own function; MemberIs gives the
// usual rule (ASCII letters without regard to case).
//
// A value of the wrong kind is read whole before it is refused, so that a
// malformed one is reported by its syntax error (with its offset), and the
// wrong kind only for a value that is well formed. A UTF-8 byte-order mark
// before a document is passed over, as writers of documents may put one
// there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/json/tokenizer.h"

namespace platform::json {

// Reads exactly one value from the tokenizer (Skip, Next, ReadValue, or the
// decoders below).
using ValueFunc = std::function<Error(Tokenizer&)>;
// Called with a member's name before its value, which it must read or skip.
using MemberFunc = std::function<Error(std::string_view name, Tokenizer&)>;

// Every top-level value of r, one after another, until its end; a
// byte-order mark is passed over before the first. An empty input, or white
// space only, gives no value and no error. An input that ends inside a value
// is the syntax error "unexpected end of JSON input".
Error DecodeValues(io::Reader& r, const ValueFunc& fn);

// Whether a byte-order mark may stand before a document: Refuse for a line
// of a record stream, where it is no JSON.
enum class ByteOrderMark { Skip, Refuse };

// Exactly one value, white space around it allowed. An empty input, or one
// that ends inside the value, is the syntax error "unexpected end of JSON
// input"; anything after the value is a syntax error too.
Error DecodeDocument(io::Reader& r, const ValueFunc& fn, ByteOrderMark mark = ByteOrderMark::Skip);
Error DecodeDocument(std::string_view doc, const ValueFunc& fn, ByteOrderMark mark = ByteOrderMark::Skip);

// Name equality with ASCII letters compared without regard to case.
bool MemberIs(std::string_view name, std::string_view want);

// The next value as an object: fn for every member in document order. A
// null is an object without members. Any other kind, well formed, is the
// error "json: cannot unmarshal <kind> into a value of type <target>".
Error DecodeObject(Tokenizer& t, std::string_view target, const MemberFunc& fn);

// The next value as a list: fn for every element in order. A null clears
// nothing and gives no elements (*wasNull set when given). Any other kind is
// the member type error below, with typeName as the type.
Error DecodeList(Tokenizer& t, std::string_view member, std::string_view typeName, const ValueFunc& fn,
                 bool* wasNull = nullptr);

// Member values. A null leaves out as it was; a well-formed value of another
// kind is the error "json: cannot unmarshal <kind> into member <quoted
// member> of type <type>".
Error DecodeText(Tokenizer& t, std::string_view member, std::string& out);
Error DecodeText(Tokenizer& t, std::string_view member, std::optional<std::string>& out);
Error DecodeBool(Tokenizer& t, std::string_view member, std::optional<bool>& out);

// Refuses the next value, of kind got, for decoders of their own: its syntax
// error when it is malformed, else the member type error above.
Error MemberTypeError(Tokenizer& t, Kind got, std::string_view member, std::string_view type);

// Refuses the next value: reads it whole (nesting within the tokenizer's
// limit), and gives its syntax error when it is malformed, typeError when
// it is well formed.
Error RefuseValue(Tokenizer& t, Error typeError);

}  // namespace platform::json
