// A streaming JSON tokenizer over an io::Reader.
//
// It reads a stream of top-level JSON values (a record per line, say) token by
// token: peek at the kind of the next token, read one token, skip one whole
// value or decode it in generic form. Commas and colons are checked and
// consumed on the way; they are never returned as tokens.
//
// What it accepts beyond strict JSON, on purpose:
//   - duplicate member names (the tokenizer does not track names at all);
//   - invalid UTF-8 inside texts: every invalid byte comes out as U+FFFD in
//     the unescaped text;
//   - several top-level values one after the other, with or without blanks.
// Numbers are never converted: a number token is its literal text.
//
// Errors, all sticky (once one is returned every later call returns it):
//   - io::ErrEOF: the input ended between two top-level values;
//   - io::ErrUnexpectedEOF (the very value): the input ended inside a value;
//   - a ReadError that wraps the reader's own error value (Is() finds it);
//   - a SyntaxError that names the input offset of the offending byte.
//
// Thread-safety: one Tokenizer is used by one thread. The text of a token
// stays valid until the next call on the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"

namespace platform::json {

enum class Kind : uint8_t {
    None,
    BeginObject,  // {
    EndObject,    // }
    BeginArray,   // [
    EndArray,     // ]
    String,       // a text, member names included
    Number,
    True,
    False,
    Null,
};

// "object", "array", "string", "number", "bool", "null" (delimiters as the
// container they belong to; None as "end of input").
std::string_view KindName(Kind k);

struct Token {
    Kind kind = Kind::None;
    // A text unescaped; a number's literal; "true", "false", "null"; the
    // delimiter itself for the four structural kinds.
    std::string_view text;
};

// A value decoded in generic form.
struct Value {
    Kind kind = Kind::Null;  // BeginObject for an object, BeginArray for an array
    std::string text;        // the text or the number's literal
    std::vector<std::string> names;  // object member names, in input order
    std::vector<Value> items;        // object member values (parallel to names) or array elements
};

// A malformed input.
class SyntaxError : public ErrorData {
public:
    SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
    std::string Message() const override;
    const std::string& Reason() const { return msg_; }
    int64_t Offset() const { return offset_; }

private:
    std::string msg_;
    int64_t offset_;
};

// The reader failed; unwraps to the reader's very error value.
class ReadError : public ErrorData {
public:
    explicit ReadError(Error cause) : cause_(std::move(cause)) {}
    std::string Message() const override { return "json: read error: " + cause_.Message(); }
    std::vector<Error> Unwrap() const override { return {cause_}; }

private:
    Error cause_;
};

// A value of one kind where another kind was wanted ("json: cannot decode
// array into object (offset 12)").
class TypeError : public ErrorData {
public:
    TypeError(std::string value, std::string target, int64_t offset)
        : value_(std::move(value)), target_(std::move(target)), offset_(offset) {}
    std::string Message() const override;
    const std::string& ValueKind() const { return value_; }
    int64_t Offset() const { return offset_; }

private:
    std::string value_;
    std::string target_;
    int64_t offset_;
};

class Tokenizer {
public:
    // The reader must outlive the tokenizer. bufferSize is the initial read
    // buffer; it grows when a single token does not fit.
    explicit Tokenizer(io::Reader& reader, size_t bufferSize = 64 * 1024);
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The kind of the next token, without consuming it (the separator before
    // it is consumed). At the end of the input between top-level values the
    // error is io::ErrEOF.
    Error Peek(Kind& kind) {
        // Inline, since the token is often peeked at already: Next peeks
        // again, and so does the caller that looked before it read.
        if (ready_) {
            kind = readyKind_;
            return Error();
        }
        return peekNext(kind);
    }

    // Reads one token.
    Error Next(Token& tok);

    // From now on a text value that Next reads (member names excepted, and
    // ReadValue reads through Next) is held in part once it runs past the
    // read buffer: its first keep bytes at least stay, the rest is checked
    // and counted but dropped, so that a text of any length costs no more
    // memory. A text cut so holds exactly keep bytes, and may end inside a
    // character. 0, the default, holds every text whole.
    void LimitText(size_t keep) { textLimit_ = keep; }

    // The same for the member names that Next reads (ReadValue's included):
    // a name that runs past the read buffer keeps its first keep bytes, and
    // one cut so holds exactly keep bytes. A reader that knows every name it
    // looks for sets keep above the longest of them: then a cut name is
    // longer than any it compares with, so it never matches one. 0, the
    // default, holds every name whole.
    void LimitNames(size_t keep) { nameLimit_ = keep; }

    // The whole length of the unescaped text or member name that Next has
    // just returned as text, however much of it LimitText or LimitNames let
    // it keep.
    size_t TextLength(std::string_view text) const {
        return text.data() == scratch_.data() ? text.size() + textDropped_ : text.size();
    }

    // Containers nested deeper than this are refused by Next and ReadValue
    // ("exceeded max depth"), at the byte that opens one too many.
    static constexpr size_t kMaxDepth = 1000;

    // Consumes the next value whole (a scalar, or a container with everything
    // inside it), checking its syntax but decoding nothing. It keeps nothing
    // of the value: a text or number of any length, and nesting of any depth,
    // cost no memory. Nesting deeper than maxDepth is refused; by default
    // there is no limit. Below 4096 levels every closing bracket is checked
    // against its opener; deeper ones are only counted.
    Error Skip(size_t maxDepth = SIZE_MAX);

    // Reads the next value whole in generic form, numbers kept as literals.
    Error ReadValue(Value& out);

    // Containers open now (after a Peek, the peeked one is not counted).
    size_t Depth() const { return stack_.size(); }

    // Passes a UTF-8 byte-order mark at the very start of the input, which
    // some writers put before a document; elsewhere it is no JSON. Called
    // before anything else is read; a failure to read is left for the first
    // token to report.
    void SkipByteOrderMark();

    // Bytes consumed so far: the end of the last token read (a colon or
    // comma right after it may be counted with it; after a Peek, the start
    // of the peeked token). After a top-level value it is exactly its end.
    int64_t InputOffset() const { return base_ + static_cast<int64_t>(pos_); }

    // The read buffer's size now; it grows only for a token that is kept.
    size_t BufferSize() const { return cap_; }

    // The bytes held for input now: the read buffer and the unescaped text.
    size_t HeldBytes() const { return cap_ + scratch_.capacity(); }

private:
    enum class State : uint8_t {
        TopValue,
        ArrayStart,
        ArrayValue,
        ArrayComma,
        ObjectStart,
        ObjectKey,
        ObjectColon,
        ObjectValue,
        ObjectComma,
    };

    // Peek when the next token has not been looked at yet.
    Error peekNext(Kind& kind);
    Error readValue(Value& out, int depth);
    // Inlined: it follows every value.
    [[gnu::always_inline]] void afterValue();
    Error skipSpace(unsigned char& c, bool eofAllowed);
    Error skipSpaceSlow(unsigned char& c, bool eofAllowed);
    // Keep: the token's text is held (whole, or under LimitText its first
    // bytes); Skip: the bytes are only checked and dropped as the scan
    // passes them.
    enum class Scan : uint8_t { Skip, Keep };
    template <Scan M>
    Error scanString(std::string_view& out);
    // The limit of the text being scanned: LimitNames' for a member name,
    // LimitText's for a value; 0 when it is held whole.
    size_t limitNow() const {
        return state_ == State::ObjectStart || state_ == State::ObjectKey ? nameLimit_ : textLimit_;
    }
    // The refill of a text under a limit: the text so far (from start to p,
    // after scratch_ when dirty) goes on in scratch_, cut back to the
    // limit, and the buffer keeps nothing of it; returns fill's shift. By
    // value, so that the scan's positions stay in registers.
    [[gnu::noinline]] size_t refillLimited(size_t start, size_t p, bool dirty, size_t limit, Error& e);
    // Cuts scratch_ back to limit, counting what it drops.
    [[gnu::noinline]] void cutText(size_t limit);
    template <bool Keep>
    Error scanNumber(std::string_view& out);
    // Inlined: true, false and null are in every record, and a call per
    // literal costs the parser a few percent.
    [[gnu::always_inline]] Error matchLiteral(std::string_view word);
    Error scanLiteral(std::string_view word, Kind kind, Token& tok);
    Error skipContainer(size_t maxDepth);
    // Reads more input, keeping the bytes from keep on; returns by how much
    // positions moved left. A failure is returned through err (io::ErrEOF
    // when the input simply ended).
    size_t fill(size_t keep, Error& err);
    Error fail(Error err);
    // The error paths stay out of line, so that the hot paths keep small frames.
    [[gnu::noinline, gnu::cold]] Error syntax(std::string msg, size_t at);
    [[gnu::noinline, gnu::cold]] Error badChar(unsigned char c, const char* context, size_t at);
    [[gnu::noinline, gnu::cold]] Error badLiteral(unsigned char c, std::string_view word, size_t i, size_t at);
    [[gnu::noinline, gnu::cold]] Error eofInValue(const Error& err);

    io::Reader& reader_;
    std::vector<char> buf_;  // capacity + padding for 16-byte loads
    size_t cap_;             // usable bytes in buf_
    size_t pos_ = 0;         // next unread byte
    size_t end_ = 0;         // end of valid bytes
    int64_t base_ = 0;       // input offset of buf_[0]
    Error readErr_;          // the reader's error, reported once the buffer is used up
    Error err_;              // sticky error of the tokenizer
    State state_ = State::TopValue;
    bool ready_ = false;     // Peek() done for the next token
    Kind readyKind_ = Kind::None;
    std::vector<char> stack_;  // '{' or '[' per open container
    std::string scratch_;      // unescaped text when it differs from the input
    size_t textLimit_ = 0;     // LimitText; 0: texts held whole
    size_t nameLimit_ = 0;     // LimitNames; 0: member names held whole
    size_t textDropped_ = 0;   // bytes cut off the text in scratch_ (a limit)
};

}  // namespace platform::json
