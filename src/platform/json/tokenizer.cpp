/*
 * Turns a byte stream read through io::Reader into JSON tokens one at a time, keeping only a
 * window of the input in buf_. peekNext classifies the next token from its first byte, using
 * state_ (where the scan stands in the grammar) and stack_ (one '{' or '[' per open container).
 * Next consumes that token, Skip passes a whole value using memory bounded by its depth rather
 * than its length, and ReadValue builds a tree out of Peek and Next. fill slides the kept bytes to
 * the front of the buffer, grows it when they fill it, and adds what it drops to base_, so
 * reported offsets count from the start of the input. Every failure goes through fail, which
 * stores it in err_; peekNext returns that stored error first, so after one failure every later
 * read gives the same error.
 */
#include "platform/json/tokenizer.h"

#include <emmintrin.h>

#include <cstring>

#include "platform/text.h"
#include "platform/utf8.h"

namespace platform::json {

namespace {

// Bytes kept writable after the valid data, so that 16-byte loads near the
// end stay inside the allocation.
constexpr size_t kPad = 64;
// Reads in a row that give neither data nor an error before we give up.
constexpr int kMaxEmptyReads = 100;

// Reported once kMaxEmptyReads reads in a row have given neither bytes nor an error, so a reader
// that stalls cannot keep fill looping forever.
const Error errNoProgress = New("reader returned no data and no error repeatedly");

// The character as the syntax errors show it.
std::string quoteChar(unsigned char c) {
    // A quote is escaped and any byte outside printable ASCII is shown in hex, which is how the
    // tests show a mark byte as '\xef'.
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    return Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

// Position of the first byte at or after p that ends the plain run of a
// text: a quote, a backslash, a control byte or a non-ASCII byte. Returns end
// when there is none; the byte at end is a NUL sentinel, so the vector loop
// may run into it but never past the padding.
inline size_t findSpecial(const char* b, size_t p, size_t end) {
    // Each pass loads 16 bytes and may read up to 15 past end. The NUL sentinel at end matches the
    // control-byte test, so the first match is always at or before end, stale bytes after it never
    // count, and kPad keeps the load inside the allocation.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (p < end) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        // Signed compare: bytes 0x80..0xFF are negative, so this one test
        // catches both control bytes and non-ASCII bytes.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) {
            // The movemask has one bit per lane, so the lowest set bit is the first special byte
            // in the block.
            size_t q = p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            return q < end ? q : end;
        }
        p += 16;
    }
    return end;
}

// A continuation byte has the form 10xxxxxx.
inline bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at b (avail bytes there), 0 when the
// byte there does not start one.
inline size_t utf8Len(const unsigned char* b, size_t avail) {
    unsigned char b0 = b[0];
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) return avail >= 2 && isCont(b[1]) ? 2 : 0;
    if (b0 < 0xF0) {
        if (avail < 3) return 0;
        unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return b[1] >= lo && b[1] <= hi && isCont(b[2]) ? 3 : 0;
    }
    if (b0 < 0xF5) {
        if (avail < 4) return 0;
        unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return b[1] >= lo && b[1] <= hi && isCont(b[2]) && isCont(b[3]) ? 4 : 0;
    }
    return 0;
}

inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// A begin token and its matching end token share one name, so a type error names the kind of value
// and not the bracket.
std::string_view KindName(Kind k) {
    switch (k) {
        case Kind::BeginObject:
        case Kind::EndObject: return "object";
        case Kind::BeginArray:
        case Kind::EndArray: return "array";
        case Kind::String: return "string";
        case Kind::Number: return "number";
        case Kind::True:
        case Kind::False: return "bool";
        case Kind::Null: return "null";
        case Kind::None: break;
    }
    return "end of input";
}

// Gives messages such as "json: exceeded max depth (offset 1000)".
std::string SyntaxError::Message() const { return Sprintf("json: %s (offset %d)", msg_, offset_); }

std::string TypeError::Message() const {
    return Sprintf("json: cannot decode %s into %s (offset %d)", value_, target_, offset_);
}

// The capacity is at least 64 bytes, and kPad more bytes lie beyond it for the 16-byte loads. Byte
// 0 is set to the NUL sentinel that findSpecial needs before the first fill.
Tokenizer::Tokenizer(io::Reader& reader, size_t bufferSize)
    : reader_(reader), cap_(bufferSize < 64 ? 64 : bufferSize) {
    buf_.resize(cap_ + kPad);
    buf_[0] = 0;
}

// Clearing ready_ drops any token already classified, so no later call can consume one from before
// the failure.
Error Tokenizer::fail(Error err) {
    err_ = err;
    ready_ = false;
    return err;
}

// at is a position in buf_; adding base_, the bytes already shifted out, turns it into an offset
// in the whole input.
Error Tokenizer::syntax(std::string msg, size_t at) {
    return fail(MakeError<SyntaxError>(std::move(msg), base_ + static_cast<int64_t>(at)));
}

Error Tokenizer::badChar(unsigned char c, const char* context, size_t at) {
    return syntax("invalid character " + quoteChar(c) + " " + context, at);
}

Error Tokenizer::badLiteral(unsigned char c, std::string_view word, size_t i, size_t at) {
    return syntax("invalid character " + quoteChar(c) + " in literal " + std::string(word) + " (expecting " +
                      quoteChar(static_cast<unsigned char>(word[i])) + ")",
                  at);
}

// Input that ends inside a value is ErrUnexpectedEOF, not a clean end. Any other reader error is
// wrapped as a ReadError.
Error Tokenizer::eofInValue(const Error& err) {
    if (err == io::ErrEOF) return fail(io::ErrUnexpectedEOF);
    return fail(MakeError<ReadError>(err));
}

// Drops the bytes before index keep, moves the rest to the front, and returns keep so that callers
// can subtract it from their own indexes. For example, with pos_ 100 and end_ 120, fill(100) moves
// 20 bytes, leaving pos_ 0, end_ 20 and base_ 100 higher. The buffer doubles only when the kept
// bytes still fill it, as with a long text that is kept.
size_t Tokenizer::fill(size_t keep, Error& err) {
    err = Error();
    // A reader error, end of input included, is remembered and returned by every later fill, so
    // the reader is never called again after it.
    if (readErr_) {
        err = readErr_;
        return 0;
    }
    char* b = buf_.data();
    size_t shift = keep;
    if (keep > 0) {
        if (keep < end_) std::memmove(b, b + keep, end_ - keep);
        end_ -= keep;
        pos_ -= keep;
        base_ += static_cast<int64_t>(keep);
    }
    if (end_ == cap_) {
        cap_ *= 2;
        buf_.resize(cap_ + kPad);
        b = buf_.data();
    }
    size_t got = 0;
    // Loops until some bytes arrive. When a read gives bytes together with an error, the bytes are
    // used now and the error is reported by the next fill.
    for (int tries = 0; got == 0; ++tries) {
        if (tries == kMaxEmptyReads) {
            readErr_ = errNoProgress;
            break;
        }
        io::IOResult r = reader_.Read(b + end_, cap_ - end_);
        got += r.n;
        end_ += r.n;
        if (r.err) {
            readErr_ = r.err;
            break;
        }
    }
    // Restores the NUL sentinel just past the data for findSpecial.
    b[end_] = 0;
    // err is set only when nothing arrived, so that data read together with an error is handed on
    // first.
    if (got == 0) err = readErr_;
    return shift;
}

void Tokenizer::SkipByteOrderMark() {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    Error e;
    while (end_ - pos_ < mark.size() && !e) fill(pos_, e);
    // Two bytes of a mark, or a mark after any other byte, are left in place for the grammar to
    // refuse.
    if (std::string_view(buf_.data() + pos_, end_ - pos_).substr(0, mark.size()) == mark) pos_ += mark.size();
}

// Only the four JSON white space bytes are passed over. An end of input is a clean ErrEOF only
// where eofAllowed is set, that is, between top-level values; inside a value it is
// ErrUnexpectedEOF. Both are stored by fail, so they repeat on later calls.
Error Tokenizer::skipSpaceSlow(unsigned char& c, bool eofAllowed) {
    const char* b = buf_.data();
    for (;;) {
        while (pos_ < end_) {
            c = static_cast<unsigned char>(b[pos_]);
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++pos_;
                continue;
            }
            return Error();
        }
        Error e;
        fill(pos_, e);
        b = buf_.data();
        if (e) {
            if (e == io::ErrEOF) return fail(eofAllowed ? io::ErrEOF : io::ErrUnexpectedEOF);
            return fail(MakeError<ReadError>(e));
        }
    }
}

// Any byte above ' ' cannot be white space, so the common case needs no call. Bytes at or below '
// ', control bytes included, go to the slow path, which returns any that are not white space.
inline Error Tokenizer::skipSpace(unsigned char& c, bool eofAllowed) {
    if (pos_ < end_) {
        c = static_cast<unsigned char>(buf_[pos_]);
        if (c > ' ') return Error();
    }
    return skipSpaceSlow(c, eofAllowed);
}

// After a value inside a container, the next state waits for a comma or the container's end. A
// comma right next to the value is taken here, which leaves the scan in ObjectKey or ArrayValue.
// Those states refuse '}' and ']', so a trailing comma is an error.
inline void Tokenizer::afterValue() {
    if (stack_.empty()) {
        state_ = State::TopValue;
        return;
    }
    bool object = stack_.back() == '{';
    state_ = object ? State::ObjectComma : State::ArrayComma;
    // Take the comma right away when it is the next byte.
    if (pos_ < end_ && buf_[pos_] == ',') {
        ++pos_;
        state_ = object ? State::ObjectKey : State::ArrayValue;
    }
}

// The first switch consumes the separator that the state expects (a comma or a colon) and moves
// state_ past it. The second switch classifies the token by its first byte alone, so "nope" is
// taken as Null here and fails in the literal, at the 'o'. Nothing of the token itself is
// consumed.
Error Tokenizer::peekNext(Kind& kind) {
    if (err_) return err_;
    unsigned char c = 0;
    // End of input is allowed only between top-level values.
    Error e = skipSpace(c, state_ == State::TopValue);
    if (e) return e;
    switch (state_) {
        case State::ArrayComma:
            if (c == ',') {
                ++pos_;
                state_ = State::ArrayValue;
                if ((e = skipSpace(c, false))) return e;
            } else if (c != ']') {
                return badChar(c, "after array element", pos_);
            }
            break;
        case State::ObjectComma:
            if (c == ',') {
                ++pos_;
                state_ = State::ObjectKey;
                if ((e = skipSpace(c, false))) return e;
            } else if (c != '}') {
                return badChar(c, "after object key:value pair", pos_);
            }
            break;
        case State::ObjectColon:
            if (c != ':') return badChar(c, "after object key", pos_);
            ++pos_;
            state_ = State::ObjectValue;
            if ((e = skipSpace(c, false))) return e;
            break;
        default:
            break;
    }
    switch (state_) {
        case State::ObjectStart:
        case State::ObjectKey:
            // A closing brace is allowed only right after '{'; after a comma a key must follow.
            if (c == '"') kind = Kind::String;
            else if (c == '}' && state_ == State::ObjectStart) kind = Kind::EndObject;
            else return badChar(c, "looking for beginning of object key string", pos_);
            break;
        // Any byte other than a comma or '}' was refused above, and a comma moved state_ on, so
        // reaching this case means '}'.
        case State::ObjectComma:
            kind = Kind::EndObject;
            break;
        case State::ArrayComma:
            kind = Kind::EndArray;
            break;
        default:
            if (c == ']' && state_ == State::ArrayStart) {
                kind = Kind::EndArray;
                break;
            }
            switch (c) {
                case '{': kind = Kind::BeginObject; break;
                case '[': kind = Kind::BeginArray; break;
                case '"': kind = Kind::String; break;
                case 't': kind = Kind::True; break;
                case 'f': kind = Kind::False; break;
                case 'n': kind = Kind::Null; break;
                default:
                    if (c == '-' || isDigit(c)) {
                        kind = Kind::Number;
                        break;
                    }
                    return badChar(c, "looking for beginning of value", pos_);
            }
    }
    // Records that a token has been classified and what its kind is.
    ready_ = true;
    readyKind_ = kind;
    return Error();
}

// Returns the token classified by Peek. String and number text points into buf_ or scratch_, so it
// is valid only until the next call on the tokenizer.
Error Tokenizer::Next(Token& tok) {
    Kind k;
    // Errors are scoped to their call: one variable that lives through the
    // whole function costs its destruction on every way out.
    if (Error e = Peek(k)) return e;
    ready_ = false;
    tok.kind = k;
    switch (k) {
        case Kind::BeginObject:
            // The limit is checked before the push, so the error carries the offset of the first
            // bracket that is too deep.
            if (stack_.size() >= kMaxDepth) return syntax("exceeded max depth", pos_);
            ++pos_;
            stack_.push_back('{');
            state_ = State::ObjectStart;
            tok.text = "{";
            return Error();
        case Kind::BeginArray:
            if (stack_.size() >= kMaxDepth) return syntax("exceeded max depth", pos_);
            ++pos_;
            stack_.push_back('[');
            state_ = State::ArrayStart;
            tok.text = "[";
            return Error();
        case Kind::EndObject:
        case Kind::EndArray:
            ++pos_;
            // Never empty here: end tokens are classified only in object or array states, and
            // those exist only while a container is open.
            stack_.pop_back();
            afterValue();
            tok.text = k == Kind::EndObject ? "}" : "]";
            return Error();
        case Kind::String: {
            if (Error e = scanString<Scan::Keep>(tok.text)) return e;
            // A text in a key position is a member name; a colon right after it is taken at once.
            if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
                state_ = State::ObjectColon;
                if (pos_ < end_ && buf_[pos_] == ':') {
                    ++pos_;
                    state_ = State::ObjectValue;
                }
            } else {
                afterValue();
            }
            return Error();
        }
        case Kind::Number:
            if (Error e = scanNumber<true>(tok.text)) return e;
            afterValue();
            return Error();
        case Kind::True: return scanLiteral("true", k, tok);
        case Kind::False: return scanLiteral("false", k, tok);
        case Kind::Null: return scanLiteral("null", k, tok);
        case Kind::None: break;
    }
    return Error();
}

// Keep decodes the text; Skip only checks it. start marks the first byte not yet copied into
// scratch_, and p is the scan position. While nothing has been copied (dirty is false), the result
// is a view straight into buf_. Escapes and replaced bytes force the text into scratch_.
template <Tokenizer::Scan M>
Error Tokenizer::scanString(std::string_view& out) {
    constexpr bool Keep = M == Scan::Keep;
    size_t start = pos_ + 1;
    size_t p = start;
    bool dirty = false;
    Error e;
    // Reads more input; positions move. A kept token stays from pos_ on; a
    // skipped one keeps only the bytes from p on, so that its length costs
    // no memory.
    auto more = [&]() -> bool {
        // The limit is looked at only here, where a text runs past the
        // buffer, so that a text that fits costs no test for it.
        if constexpr (Keep) {
            // With a non-zero limit, a text that runs past the buffer is moved into scratch_ and
            // cut, so the buffer need not grow to hold all of it.
            if (size_t limit = limitNow(); limit != 0) [[unlikely]] {
                p -= refillLimited(start, p, dirty, limit, e);
                dirty = true;
                start = p;
                return !e;
            }
        }
        // Skip mode lets fill drop the bytes already scanned, so a skipped text of any length
        // needs one buffer's worth of memory.
        if constexpr (!Keep) pos_ = p;
        size_t s = fill(pos_, e);
        // Keep mode keeps everything from the opening quote at pos_, so every index into the
        // buffer shifts by s.
        if constexpr (Keep) start -= s;
        p -= s;
        return !e;
    };
    // Makes n bytes from p available if the input has them.
    auto have = [&](size_t n) -> bool {
        // Makes the n bytes from p available, or returns false with e holding the read error or
        // end of input.
        while (end_ - p < n) {
            if (!more()) return false;
        }
        return true;
    };
    // Called before a decoded piece is appended, so that the plain run before it goes into
    // scratch_ first. The first flush of a text clears what the previous token left in scratch_.
    auto flush = [&]() {
        if constexpr (!Keep) return;
        if (!dirty) {
            scratch_.clear();
            textDropped_ = 0;
            dirty = true;
        }
        scratch_.append(buf_.data() + start, p - start);
        start = p;  // a limited refill before the next append must not copy these again
    };
    for (;;) {
        p = findSpecial(buf_.data(), p, end_);
        // The plain run reaches the end of the data: read more. End of input inside a text is an
        // unexpected end.
        if (p >= end_) {
            if (!more()) return eofInValue(e);
            continue;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
        unsigned char c = b[p];
        if (c == '"') {
            if constexpr (!Keep) {
                out = std::string_view();
            } else if (dirty) {
                scratch_.append(buf_.data() + start, p - start);
                if (size_t limit = limitNow(); limit != 0 && scratch_.size() > limit) cutText(limit);
                out = scratch_;
            } else {
                // No escape and no replacement: the text is handed out straight from the buffer,
                // with no copy.
                out = std::string_view(buf_.data() + start, p - start);
            }
            pos_ = p + 1;
            return Error();
        }
        if (c == '\\') {
            flush();
            // An escape needs its second byte before it can be decoded.
            if (!have(2)) return eofInValue(e);
            b = reinterpret_cast<const unsigned char*>(buf_.data());
            unsigned char x = b[p + 1];
            char plain = 0;
            switch (x) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    if (!have(6)) return eofInValue(e);
                    b = reinterpret_cast<const unsigned char*>(buf_.data());
                    char32_t r = 0;
                    for (size_t i = 2; i < 6; ++i) {
                        int h = hexValue(b[p + i]);
                        if (h < 0) {
                            // The error points at the bad digit itself, not at the backslash.
                            return badChar(b[p + i], "in \\u hexadecimal character escape", p + i);
                        }
                        r = r * 16 + static_cast<char32_t>(h);
                    }
                    p += 6;
                    // The escape is decoded into scratch_, never copied as it stands.
                    start = p;
                    if constexpr (!Keep) continue;
                    if (r >= 0xD800 && r < 0xDC00) {
                        // A high surrogate pairs only with an escaped low one
                        // right after it; alone it becomes U+FFFD.
                        char32_t pair = kRuneError;
                        if (have(6)) {
                            b = reinterpret_cast<const unsigned char*>(buf_.data());
                            if (b[p] == '\\' && b[p + 1] == 'u') {
                                char32_t lo = 0;
                                bool ok = true;
                                for (size_t i = 2; i < 6 && ok; ++i) {
                                    int h = hexValue(b[p + i]);
                                    ok = h >= 0;
                                    lo = lo * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
                                }
                                if (ok && lo >= 0xDC00 && lo < 0xE000) {
                                    pair = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                                    p += 6;
                                }
                            }
                        } else if (e && e != io::ErrEOF) {
                            return eofInValue(e);
                        }
                        e = Error();
                        r = pair;
                    } else if (r >= 0xDC00 && r < 0xE000) {
                        // A low surrogate with no high one before it is replaced by U+FFFD.
                        r = kRuneError;
                    }
                    AppendRune(scratch_, r);
                    start = p;
                    continue;
                }
                default:
                    // The offset is that of the letter after the backslash.
                    return badChar(x, "in string escape code", p + 1);
            }
            if constexpr (Keep) scratch_ += plain;
            p += 2;
            start = p;
            continue;
        }
        // Raw control bytes are not allowed in a text; they must be escaped.
        if (c < 0x20) return badChar(c, "in string literal", p);
        // Skip mode passes non-ASCII bytes without checking them.
        if constexpr (!Keep) {
            // A skipped text is not decoded: its bytes only need to pass.
            ++p;
            continue;
        }
        // A non-ASCII byte: pass a valid sequence through, replace an invalid byte.
        if (end_ - p < 4) {
            have(4);
            if (e && e != io::ErrEOF) return eofInValue(e);
            e = Error();
        }
        // Reading more may move the buffer, so b is loaded again.
        b = reinterpret_cast<const unsigned char*>(buf_.data());
        size_t n = utf8Len(b + p, end_ - p);
        if (n > 0) {
            p += n;
            continue;
        }
        // Each byte that does not start a valid sequence becomes its own U+FFFD, and the scan goes
        // on at the next byte.
        flush();
        scratch_.append("\xEF\xBF\xBD");
        p += 1;
        start = p;
    }
}

// Copies the pending run start..p into scratch_ and cuts it to limit. It then fills with keep set
// to p, dropping everything already copied. The return value is the shift, which the caller
// subtracts from p.
size_t Tokenizer::refillLimited(size_t start, size_t p, bool dirty, size_t limit, Error& e) {
    if (!dirty) {
        scratch_.clear();
        textDropped_ = 0;
    }
    scratch_.append(buf_.data() + start, p - start);
    if (scratch_.size() > limit) cutText(limit);
    pos_ = p;
    return fill(pos_, e);
}

// textDropped_ adds up the bytes cut from the current text.
void Tokenizer::cutText(size_t limit) {
    textDropped_ += scratch_.size() - limit;
    scratch_.resize(limit);
}

// Follows the JSON number grammar: an optional '-', then either '0' or a digit 1-9 followed by
// more digits, then an optional fraction with at least one digit, then an optional exponent with
// an optional sign and at least one digit. Scanning stops at the first byte that does not fit. In
// "01" the number is "0", and the '1' is judged as whatever follows the value.
template <bool Keep>
Error Tokenizer::scanNumber(std::string_view& out) {
    size_t p = pos_;
    Error e;
    // The byte at p, or -1 at the end of the input. A skipped number keeps
    // none of its digits in the buffer.
    auto at = [&](int& c) -> bool {
        // The byte is returned as c, or -1 at end of input, since a number may be the last thing
        // in the input. A false return means a read error.
        if (p < end_) {
            c = static_cast<unsigned char>(buf_[p]);
            return true;
        }
        for (;;) {
            if constexpr (!Keep) pos_ = p;
            size_t s = fill(pos_, e);
            p -= s;
            if (e) {
                if (e != io::ErrEOF) return false;
                e = Error();
                c = -1;
                return true;
            }
            if (p < end_) {
                c = static_cast<unsigned char>(buf_[p]);
                return true;
            }
        }
    };
    auto bad = [&](int c) -> Error {
        // End of input where a digit is required (for example, a lone "-") is an unexpected end,
        // not a syntax error with an offset.
        if (c < 0) return fail(io::ErrUnexpectedEOF);
        return badChar(static_cast<unsigned char>(c), "in numeric literal", p);
    };
    int c;
    if (!at(c)) return eofInValue(e);
    if (c == '-') {
        ++p;
        if (!at(c)) return eofInValue(e);
    }
    if (c == '0') {
        ++p;
        if (!at(c)) return eofInValue(e);
    } else if (isDigit(c)) {
        do {
            ++p;
            if (!at(c)) return eofInValue(e);
        } while (isDigit(c));
    } else {
        // For "-x", the 'x' at offset 1 is the bad byte.
        return bad(c);
    }
    if (c == '.') {
        ++p;
        if (!at(c)) return eofInValue(e);
        if (!isDigit(c)) return bad(c);
        do {
            ++p;
            if (!at(c)) return eofInValue(e);
        } while (isDigit(c));
    }
    if (c == 'e' || c == 'E') {
        ++p;
        if (!at(c)) return eofInValue(e);
        if (c == '+' || c == '-') {
            ++p;
            if (!at(c)) return eofInValue(e);
        }
        if (!isDigit(c)) return bad(c);
        do {
            ++p;
            if (!at(c)) return eofInValue(e);
        } while (isDigit(c));
    }
    // The kept text runs from pos_, which fill kept in place, up to the first byte after the
    // number.
    if constexpr (Keep) out = std::string_view(buf_.data() + pos_, p - pos_);
    else out = std::string_view();
    pos_ = p;
    return Error();
}

// The bytes already there are compared before more are read, so "tru}" fails at the '}' at once.
// Only the word itself is matched; whatever follows it is judged by the next token.
inline Error Tokenizer::matchLiteral(std::string_view word) {
    for (;;) {
        size_t avail = end_ - pos_;
        size_t n = avail < word.size() ? avail : word.size();
        for (size_t i = 0; i < n; ++i) {
            auto c = static_cast<unsigned char>(buf_[pos_ + i]);
            if (c != static_cast<unsigned char>(word[i])) {
                return badLiteral(c, word, i, pos_ + i);
            }
        }
        if (avail >= word.size()) break;
        Error e;
        fill(pos_, e);
        if (e) return eofInValue(e);
    }
    pos_ += word.size();
    return Error();
}

Error Tokenizer::scanLiteral(std::string_view word, Kind kind, Token& tok) {
    if (Error e = matchLiteral(word)) return e;
    tok.kind = kind;
    tok.text = word;
    afterValue();
    return Error();
}

// Passes over the next value, checking its syntax. Strings and numbers are scanned in skip mode,
// so none of their bytes are kept, and containers go to skipContainer with maxDepth further levels
// allowed.
Error Tokenizer::Skip(size_t maxDepth) {
    Kind k;
    Error e = Peek(k);
    if (e) return e;
    std::string_view ignored;
    // In a key position, the next token is a member name, and skipping it consumes just the name,
    // not the member's value.
    if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
        // A member name is a token of its own: skipping it takes just that.
        Token t;
        return Next(t);
    }
    switch (k) {
        case Kind::EndObject:
        case Kind::EndArray:
            // A closing bracket is not a value, so it cannot be skipped as one.
            return badChar(static_cast<unsigned char>(buf_[pos_]), "looking for beginning of value", pos_);
        case Kind::String:
            ready_ = false;
            if ((e = scanString<Scan::Skip>(ignored))) return e;
            afterValue();
            return Error();
        case Kind::Number:
            ready_ = false;
            if ((e = scanNumber<false>(ignored))) return e;
            afterValue();
            return Error();
        case Kind::BeginObject:
        case Kind::BeginArray:
            ready_ = false;
            if ((e = skipContainer(maxDepth))) return e;
            afterValue();
            return Error();
        default: {
            Token t;
            return Next(t);
        }
    }
}

// Does not touch stack_: it keeps its own depth count, so the skipped levels cost no memory per
// level. The loop ends when the level it opened is closed again.
Error Tokenizer::skipContainer(size_t maxDepth) {
    // The kind of each of the first levels, one bit each (set for an object),
    // so that closing brackets are checked against their openers; deeper
    // levels are only counted, since remembering them would cost memory per
    // level. A container whose kind is no longer known learns it again from
    // what follows (a text with a colon after it is a key).
    constexpr size_t kKnownLevels = 4096;
    // 4096 bits, 512 bytes on the stack, covering the first kKnownLevels levels.
    uint64_t objectBits[kKnownLevels / 64] = {};
    enum class In : uint8_t { Array, Object, Unknown };
    // What the next byte may be; ColonOrComma applies only after a text in a container of unknown
    // kind.
    enum class Want : uint8_t { ValueOrEnd, Value, KeyOrEnd, Key, Colon, CommaOrEnd, ColonOrComma };
    size_t depth = 0;
    In in = In::Array;
    Want want = Want::Value;
    std::string_view ignored;
    Error e;

    auto open = [&](bool object) -> Error {
        // The depth is checked before opening, so the error carries the bracket's offset. With
        // 1001 '[' and a limit of 1000, that offset is 1000.
        if (depth >= maxDepth) return syntax("exceeded max depth", pos_);
        if (depth < kKnownLevels) {
            uint64_t bit = uint64_t{1} << (depth % 64);
            if (object) objectBits[depth / 64] |= bit;
            else objectBits[depth / 64] &= ~bit;
        }
        ++depth;
        ++pos_;
        in = object ? In::Object : In::Array;
        want = object ? Want::KeyOrEnd : Want::ValueOrEnd;
        return Error();
    };
    // Once the container the skip started with is closed, depth is 0 and the loop ends. Otherwise
    // the parent's kind comes back from its bit, or becomes Unknown if the parent is beyond the
    // known levels.
    auto close = [&]() {
        ++pos_;
        --depth;
        if (depth == 0) return;
        size_t parent = depth - 1;
        if (parent < kKnownLevels) {
            in = (objectBits[parent / 64] >> (parent % 64)) & 1 ? In::Object : In::Array;
        } else {
            in = In::Unknown;
        }
        want = Want::CommaOrEnd;
    };

    // Peek has already classified this byte as '{' or '['.
    unsigned char c = static_cast<unsigned char>(buf_[pos_]);
    if ((e = open(c == '{'))) return e;
    while (depth > 0) {
        if ((e = skipSpace(c, false))) return e;
        switch (want) {
            case Want::ValueOrEnd:
                // ']' is accepted only right after '[', or after an element through CommaOrEnd.
                // After a comma, Value is wanted, so "[1,]" fails at the ']'.
                if (c == ']') {
                    close();
                    break;
                }
                [[fallthrough]];
            case Want::Value:
                if (c == '{' || c == '[') {
                    if ((e = open(c == '{'))) return e;
                    break;
                }
                if (c == '"') {
                    if ((e = scanString<Scan::Skip>(ignored))) return e;
                    // In a container of unknown kind, a text may be a key; the byte after it
                    // decides.
                    want = in == In::Unknown ? Want::ColonOrComma : Want::CommaOrEnd;
                    break;
                }
                if (c == '-' || isDigit(c)) {
                    e = scanNumber<false>(ignored);
                } else if (c == 't') {
                    e = matchLiteral("true");
                } else if (c == 'f') {
                    e = matchLiteral("false");
                } else if (c == 'n') {
                    e = matchLiteral("null");
                } else {
                    return badChar(c, "looking for beginning of value", pos_);
                }
                if (e) return e;
                // A value other than a text cannot be a key, so a container of unknown kind must
                // be an array.
                if (in == In::Unknown) in = In::Array;
                want = Want::CommaOrEnd;
                break;
            case Want::KeyOrEnd:
                if (c == '}') {
                    close();
                    break;
                }
                [[fallthrough]];
            case Want::Key:
                // After a comma in an object, only a key may come, not '}'.
                if (c != '"') return badChar(c, "looking for beginning of object key string", pos_);
                if ((e = scanString<Scan::Skip>(ignored))) return e;
                want = Want::Colon;
                break;
            case Want::Colon:
                if (c != ':') return badChar(c, "after object key", pos_);
                ++pos_;
                want = Want::Value;
                break;
            case Want::ColonOrComma:
                // A colon after the text shows that the container is an object; anything else
                // shows it is an array, and that byte is handled as the separator after an
                // element.
                if (c == ':') {
                    ++pos_;
                    in = In::Object;
                    want = Want::Value;
                    break;
                }
                in = In::Array;
                want = Want::CommaOrEnd;
                [[fallthrough]];
            case Want::CommaOrEnd:
                if (c == ',') {
                    ++pos_;
                    want = in == In::Object ? Want::Key : Want::Value;
                } else if ((c == ']' && in != In::Object) || (c == '}' && in != In::Array)) {
                    close();
                } else {
                    return badChar(c, in == In::Object ? "after object key:value pair" : "after array element", pos_);
                }
                break;
        }
    }
    return Error();
}

// Starts at depth 0, so as many levels are allowed as Next allows through stack_.
Error Tokenizer::ReadValue(Value& out) { return readValue(out, 0); }

Error Tokenizer::readValue(Value& out, int depth) {
    Kind k;
    Error e = Peek(k);
    if (e) return e;
    // A closing bracket where a value should start is refused, just as Skip refuses it.
    if (k == Kind::EndObject || k == Kind::EndArray) {
        return badChar(static_cast<unsigned char>(buf_[pos_]), "looking for beginning of value", pos_);
    }
    // The depth is checked before Next, at the bracket's offset, so the error comes before
    // anything is pushed.
    if ((k == Kind::BeginObject || k == Kind::BeginArray) && static_cast<size_t>(depth) >= kMaxDepth) {
        return syntax("exceeded max depth", pos_);
    }
    Token t;
    if ((e = Next(t))) return e;
    out.kind = k;
    // Clearing makes a reused Value hold only what was read now.
    out.names.clear();
    out.items.clear();
    out.text.clear();
    switch (k) {
        case Kind::BeginArray:
            for (;;) {
                if ((e = Peek(k))) return e;
                if (k == Kind::EndArray) return Next(t);
                out.items.emplace_back();
                if ((e = readValue(out.items.back(), depth + 1))) return e;
            }
        case Kind::BeginObject:
            for (;;) {
                if ((e = Peek(k))) return e;
                if (k == Kind::EndObject) return Next(t);
                if ((e = Next(t))) return e;
                // For objects, names[i] is the key of items[i], in document order with duplicates
                // kept. The name is copied because its text is valid only until the next call.
                out.names.emplace_back(t.text);
                out.items.emplace_back();
                if ((e = readValue(out.items.back(), depth + 1))) return e;
            }
        case Kind::String:
        case Kind::Number:
            // Strings and numbers keep their text; a literal keeps only its kind.
            out.text.assign(t.text);
            return Error();
        default:
            return Error();
    }
}

}  // namespace platform::json
