/*
 * Tests a streaming JSON tokenizer fed by readers that hand out input in pieces, fail, stall or
 * never end. Most cases run once for each chunk size in kChunks, so every expected token stream,
 * text, message and offset must not depend on where the reads split the input. The tests drive
 * Next, Peek, Skip and ReadValue, and they check errors by message, by kind through As or Is, and
 * by staying the same on later calls. Tests of LimitText and LimitNames compare a limited
 * tokenizer against an unlimited one that reads the same document.
 */
#include "platform/json/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// Hands out its text in pieces of at most chunk bytes, then fails with
// failure (or reports the end of input when failure is nil).
class ChunkReader : public io::Reader {
public:
    ChunkReader(std::string data, size_t chunk, Error failure = Error())
        : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
    // Hands out min(len, chunk_, bytes left) bytes per call; for example, 10 bytes with chunk 7
    // and len 64 give 7, then 3, then the end result.
    io::IOResult Read(char* buf, size_t len) override {
        // A zero-length request returns nothing and no error and leaves pos_ alone, so asking for
        // no bytes never reports the end early.
        if (len == 0) return {0, Error()};
        // Once every byte is out, each later call gives the same result: failure_ if set, else
        // io::ErrEOF. Data never arrives together with the error here.
        if (pos_ == data_.size()) return {0, failure_ ? failure_ : io::ErrEOF};
        size_t n = std::min({len, chunk_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, Error()};
    }

private:
    std::string data_;
    size_t chunk_;
    Error failure_;
    // Index of the next byte to hand out; it equals data_.size() after the last piece.
    size_t pos_ = 0;
};

// All tokens of the input, blank-separated, then "!" and the final error
// ("EOF" for the clean end).
std::string tokens(const std::string& in, size_t chunk, size_t bufSize = 64) {
    ChunkReader r(in, chunk);
    Tokenizer t(r, bufSize);
    std::string out;
    // The cap ends a tokenizer that never reports an error; it then yields "! loop", which no
    // expected string contains.
    for (int i = 0; i < 100000; ++i) {
        Token tok;
        Error e = t.Next(tok);
        // The error ends the output, so empty input gives "! EOF" and "[1]" gives "[ 1 ]! EOF".
        if (e) return out + "! " + e.Message();
        if (!out.empty()) out += ' ';
        out.append(tok.text);
    }
    return out + "! loop";
}

// 1 splits every token, 2 and 7 split at varied places, and 1 << 20 delivers every input of these
// tests in a single read.
const size_t kChunks[] = {1, 2, 7, 1 << 20};

// The expected streams show that a text token carries its contents without quotes and that ':' and
// ',' produce no tokens. They also show that several top-level values may follow one another and
// that duplicate member names pass unchanged.
TEST(Tokenizer, TokenStreams) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"({"a":[1,true,null],"b":"x"})", "{ a [ 1 true null ] b x }! EOF"},
        {" {} \n {\"a\":{}}\n[]", "{ } { a { } } [ ]! EOF"},
        {"-0.5e+10 0 12E3 1.25", "-0.5e+10 0 12E3 1.25! EOF"},
        {R"({"a":1,"a":2})", "{ a 1 a 2 }! EOF"},  // duplicate names
        {"", "! EOF"},
        {"  \r\n\t ", "! EOF"},
        {"false", "false! EOF"},
    };
    for (const auto& c : cases) {
        for (size_t chunk : kChunks) {
            EXPECT_EQ(tokens(c.in, chunk), c.want) << c.in << " chunk " << chunk;
        }
    }
}

// Escapes are decoded to UTF-8, a surrogate pair becomes one four-byte character, and unpaired
// surrogates and invalid bytes each become U+FFFD.
TEST(Tokenizer, TextsAreUnescapedAndInvalidUtf8Replaced) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "é€"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83dx")", "\xEF\xBF\xBDx"},           // lone high surrogate
        {R"("\ude00")", "\xEF\xBF\xBD"},             // lone low surrogate
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},   // high surrogate, then no low one
        {"\"é€😀\"", "é€😀"},
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xC3\"", "\xEF\xBF\xBD"},                // cut sequence before the quote
        {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // one U+FFFD per invalid byte
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& c : cases) {
        for (size_t chunk : kChunks) {
            ChunkReader r(c.in, chunk);
            Tokenizer t(r, 64);
            Token tok;
            // Next returns a nil Error on success. The string is the only value, so the call after
            // it must report the clean end.
            ASSERT_FALSE(t.Next(tok)) << c.in;
            EXPECT_EQ(tok.kind, Kind::String);
            EXPECT_EQ(std::string(tok.text), c.want) << c.in << " chunk " << chunk;
            EXPECT_EQ(t.Next(tok), io::ErrEOF);
        }
    }
}

// The 100000-byte text and the 5001-digit number both outgrow the 64-byte starting buffer. The
// text has an escape at index 5000 and a valid two-byte sequence at index 70000, and both must
// survive the growth.
TEST(Tokenizer, LongTokensGrowTheBuffer) {
    std::string text(100000, 'x');
    text[5000] = '\\';
    text[5001] = 'n';
    text[70000] = '\xC3';
    text[70001] = '\xA9';
    std::string number = "1" + std::string(5000, '0');
    std::string in = "[\"" + text + "\"," + number + "]";
    for (size_t chunk : {size_t{100}, size_t{1} << 20}) {
        ChunkReader r(in, chunk);
        Tokenizer t(r, 64);
        Token tok;
        // The first Next gives '[' and the second gives the text.
        ASSERT_FALSE(t.Next(tok));
        ASSERT_FALSE(t.Next(tok));
        std::string want = text;
        want.replace(5000, 2, "\n");
        EXPECT_EQ(std::string(tok.text), want);
        ASSERT_FALSE(t.Next(tok));
        EXPECT_EQ(std::string(tok.text), number);
        // This is ']', the last byte, so the offset equals the whole input length.
        ASSERT_FALSE(t.Next(tok));
        EXPECT_EQ(t.InputOffset(), static_cast<int64_t>(in.size()));
    }
}

// A syntax error names the offending character, what the tokenizer was looking for, and the
// 0-based offset of that byte; for example, in "[1 2]" the '2' sits at offset 3. Input that stops
// inside a value gives "unexpected EOF" with no offset.
TEST(Tokenizer, SyntaxErrorsNameTheOffset) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"{\"a\" 1}", "json: invalid character '1' after object key (offset 5)"},
        {"{\"a\":1 \"b\"}", "json: invalid character '\"' after object key:value pair (offset 7)"},
        {"[1 2]", "json: invalid character '2' after array element (offset 3)"},
        {"{1:2}", "json: invalid character '1' looking for beginning of object key string (offset 1)"},
        {"{\"a\":1,}", "json: invalid character '}' looking for beginning of object key string (offset 7)"},
        {"[1,]", "json: invalid character ']' looking for beginning of value (offset 3)"},
        {"  x", "json: invalid character 'x' looking for beginning of value (offset 2)"},
        {"}", "json: invalid character '}' looking for beginning of value (offset 0)"},
        {"[tru]", "json: invalid character ']' in literal true (expecting 'e') (offset 4)"},
        {"nul", "unexpected EOF"},
        {"[-]", "json: invalid character ']' in numeric literal (offset 2)"},
        {"1.e5", "json: invalid character 'e' in numeric literal (offset 2)"},
        {"[1e+]", "json: invalid character ']' in numeric literal (offset 4)"},
        {"\"a\x01\"", "json: invalid character '\\x01' in string literal (offset 2)"},
        {R"("\x")", "json: invalid character 'x' in string escape code (offset 2)"},
        {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape (offset 5)"},
        {"{\"a\":1", "unexpected EOF"},
        {"{\"a\"", "unexpected EOF"},
        {"[\"abc", "unexpected EOF"},
        {"-", "unexpected EOF"},
        {"1.", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        for (size_t chunk : kChunks) {
            ChunkReader r(c.in, chunk);
            Tokenizer t(r, 64);
            Error e;
            Token tok;
            // Up to 100 calls are made to reach the error; every input here fails well before
            // that.
            for (int i = 0; i < 100 && !e; ++i) e = t.Next(tok);
            ASSERT_TRUE(e) << c.in;
            EXPECT_EQ(e.Message(), c.want) << c.in << " chunk " << chunk;
            // The cut-off case is compared by identity with io::ErrUnexpectedEOF; every other
            // error must be a SyntaxError.
            if (c.want == "unexpected EOF") EXPECT_EQ(e, io::ErrUnexpectedEOF);
            else EXPECT_NE(As<SyntaxError>(e), nullptr);
            Kind k;
            // After a failure, Peek returns the same error again.
            EXPECT_EQ(t.Peek(k), e) << "errors are sticky";
        }
    }
}

TEST(Tokenizer, ReadFailureComesAfterTheDataAndWrapsTheReadersError) {
    const Error boom = New("connection reset");
    for (size_t chunk : kChunks) {
        // The input is "{\"a\":1}" followed by the start of a second object, and then boom.
        ChunkReader r("{\"a\":1}\n{\"b\":", chunk, boom);
        Tokenizer t(r, 64);
        Token tok;
        // These four tokens are the first object: '{', 'a', '1' and '}'. Offset 7 is the end of
        // its '}'.
        for (int i = 0; i < 4; ++i) ASSERT_FALSE(t.Next(tok));
        EXPECT_EQ(t.InputOffset(), 7);
        Error e;
        // The tokenizer delivers '{' and 'b' and then reaches the failure.
        for (int i = 0; i < 10 && !e; ++i) e = t.Next(tok);
        // The error wraps boom: Is finds boom inside it, yet it is not boom itself, and its
        // message adds the "json: read error: " prefix.
        EXPECT_TRUE(Is(e, boom));
        EXPECT_NE(e, boom);
        EXPECT_EQ(e.Message(), "json: read error: connection reset");
        // Skip reports the same stored error.
        EXPECT_EQ(t.Skip(), e);
    }
}

TEST(Tokenizer, ReaderReturningDataWithTheError) {
    // A reader that gives its last bytes together with the failure.
    class Both : public io::Reader {
    public:
        explicit Both(Error e) : e_(std::move(e)) {}
        // Gives all five bytes and the error in one call, then only the error.
        io::IOResult Read(char* buf, size_t) override {
            if (done_) return {0, e_};
            done_ = true;
            std::memcpy(buf, "[1] 2", 5);
            return {5, e_};
        }
        Error e_;
        bool done_ = false;
    };
    // With io::ErrEOF every token comes out, and then the clean end; the output is the token texts
    // joined with no separator.
    Both eof(io::ErrEOF);
    EXPECT_EQ([&] {
        Tokenizer t(eof);
        Token tok;
        std::string out;
        while (!t.Next(tok)) out.append(tok.text);
        return out;
    }(), "[1]2");
    const Error boom = New("boom");
    Both failing(boom);
    Tokenizer t(failing);
    Token tok;
    // '[', '1' and ']' are complete before the error.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(t.Next(tok));
    // "2" may go on with more digits, so the failure decides.
    EXPECT_TRUE(Is(t.Next(tok), boom));
}

// The reader always returns zero bytes and no error. The tokenizer stops with a ReadError instead
// of retrying forever.
TEST(Tokenizer, ReaderThatNeverProgressesIsAnError) {
    class Stuck : public io::Reader {
    public:
        io::IOResult Read(char*, size_t) override { return {0, Error()}; }
    } stuck;
    Tokenizer t(stuck);
    Token tok;
    Error e = t.Next(tok);
    EXPECT_NE(As<ReadError>(e), nullptr);
    EXPECT_EQ(e.Message(), "json: read error: reader returned no data and no error repeatedly");
}

TEST(Tokenizer, SkipAndReadValue) {
    // Chunk size 3 splits names, escapes and numbers across reads.
    ChunkReader r(R"({"skip":{"x":[1,{"y":"\u0041"}],"z":null},"keep":[1.50,"a b",{"k":false}],"s":"t"} 7)", 3);
    Tokenizer t(r, 64);
    Token tok;
    Kind k;
    ASSERT_FALSE(t.Next(tok));
    ASSERT_FALSE(t.Next(tok));
    EXPECT_EQ(tok.text, "skip");
    // Peek reports the kind of the object value of "skip" without consuming it, so Skip can pass
    // the whole object next.
    ASSERT_FALSE(t.Peek(k));
    EXPECT_EQ(k, Kind::BeginObject);
    ASSERT_FALSE(t.Skip());
    ASSERT_FALSE(t.Next(tok));
    EXPECT_EQ(tok.text, "keep");
    Value v;
    // ReadValue reads the next whole value, starting at its still-unread '['.
    ASSERT_FALSE(t.ReadValue(v));
    ASSERT_EQ(v.kind, Kind::BeginArray);
    ASSERT_EQ(v.items.size(), 3u);
    EXPECT_EQ(v.items[0].kind, Kind::Number);
    // A number keeps its text as written, including the trailing zero.
    EXPECT_EQ(v.items[0].text, "1.50");
    EXPECT_EQ(v.items[1].text, "a b");
    ASSERT_EQ(v.items[2].kind, Kind::BeginObject);
    // names[i] is the member name of items[i], so "k" goes with the False at items[0].
    EXPECT_EQ(v.items[2].names, std::vector<std::string>{"k"});
    EXPECT_EQ(v.items[2].items[0].kind, Kind::False);
    ASSERT_FALSE(t.Next(tok));
    EXPECT_EQ(tok.text, "s");
    // Here Skip passes the string value "t", and the closing '}' stays next.
    ASSERT_FALSE(t.Skip());
    ASSERT_FALSE(t.Peek(k));
    EXPECT_EQ(k, Kind::EndObject);
    ASSERT_FALSE(t.Next(tok));
    ASSERT_FALSE(t.Peek(k));
    EXPECT_EQ(k, Kind::Number);
    // The top-level 7 after the first object is read as a value of its own.
    ASSERT_FALSE(t.ReadValue(v));
    EXPECT_EQ(v.text, "7");
    EXPECT_EQ(t.Peek(k), io::ErrEOF);
}

TEST(Tokenizer, InputOffsetIsTheEndOfTheLastToken) {
    ChunkReader r("  {\"a\" : 1 }\n\nnull", 1);
    Tokenizer t(r, 64);
    Token tok;
    std::vector<int64_t> offsets;
    while (!t.Next(tok)) offsets.push_back(t.InputOffset());
    // Each offset is the end of a token and excludes the blanks and ':' that follow it. The '{'
    // ends at 3, "a" at 6, 1 at 10, '}' at 12, and null at 18.
    EXPECT_EQ(offsets, (std::vector<int64_t>{3, 6, 10, 12, 18}));
}

TEST(Tokenizer, DeepNestingIsRefusedAtOnce) {
    // The input never ends: the refusal must come at the byte that opens one
    // level too many, not after the whole input has been read.
    class Brackets : public io::Reader {
    public:
        // Fills every read with '[' and never ends; given counts the bytes handed out.
        io::IOResult Read(char* buf, size_t len) override {
            std::memset(buf, '[', len);
            given += len;
            return {len, Error()};
        }
        size_t given = 0;
    };
    {
        Brackets r;
        Tokenizer t(r);
        Value v;
        Error e = t.ReadValue(v);
        ASSERT_NE(As<SyntaxError>(e), nullptr) << e.Message();
        // The message names offset 1000, the 1001st '[': the first 1000 brackets open levels, and
        // the next one is refused.
        EXPECT_EQ(e.Message(), "json: exceeded max depth (offset 1000)");
        // Fewer than 1 MiB read shows the refusal came soon after the limit, not after a large
        // read.
        EXPECT_LT(r.given, 1u << 20);
    }
    {
        Brackets r;
        Tokenizer t(r);
        Token tok;
        Error e;
        int tokens = 0;
        while (!(e = t.Next(tok))) ++tokens;
        // Next hands out 1000 '[' tokens before it refuses the next one.
        EXPECT_EQ(tokens, 1000);
        EXPECT_EQ(e.Message(), "json: exceeded max depth (offset 1000)");
    }
    {
        Brackets r;
        Tokenizer t(r);
        EXPECT_EQ(t.Skip(Tokenizer::kMaxDepth).Message(), "json: exceeded max depth (offset 1000)");
    }
}

// Skipping keeps nothing of the value: texts, numbers and nesting of any size
// pass through a tokenizer whose buffer stays as it was.
TEST(Tokenizer, SkipHoldsNothingOfTheValue) {
    // The text and the number are 4 MiB each. The nesting is 100000 levels, far past the 1000 at
    // which Next refuses.
    const size_t big = 4 << 20;
    const size_t deep = 100000;
    struct Case {
        std::string name, value;
    } cases[] = {
        {"long text", "\"" + std::string(big, 'a') + "\\u00e9\xff\""},
        {"long number", "-" + std::string(big, '7') + ".5e+3"},
        {"deep arrays", std::string(deep, '[') + std::string(deep, ']')},
        {"deep objects", [&] {
             std::string s;
             for (size_t i = 0; i < deep; ++i) s += "{\"k\":";
             s += "1";
             s += std::string(deep, '}');
             return s;
         }()},
        {"deep mixed", [&] {
             std::string s;
             for (size_t i = 0; i < deep; ++i) s += i % 2 ? "{\"k\":" : "[1,";
             s += "\"x\"";
             for (size_t i = deep; i-- > 0;) s += i % 2 ? "}" : "]";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        // The value is a member followed by "after":true, so Skip must stop exactly at the value's
        // end.
        ChunkReader r("{\"skip\":" + c.value + ",\"after\":true}", 4096);
        Tokenizer t(r, 4096);
        Token tok;
        ASSERT_FALSE(t.Next(tok));
        ASSERT_FALSE(t.Next(tok));
        ASSERT_FALSE(t.Skip()) << c.name;
        ASSERT_FALSE(t.Next(tok)) << c.name;
        EXPECT_EQ(tok.text, "after") << c.name;
        ASSERT_FALSE(t.Next(tok));
        EXPECT_EQ(tok.kind, Kind::True);
        // A buffer still at its starting 4096 bytes shows that nothing of the skipped value was
        // held.
        EXPECT_EQ(t.BufferSize(), 4096u) << c.name;
    }
    // An unfinished deep value is cut off, not refused.
    ChunkReader r(std::string(deep, '['), 4096);
    Tokenizer t(r, 4096);
    EXPECT_EQ(t.Skip(), io::ErrUnexpectedEOF);

    // At a member name, skipping takes the name alone.
    ChunkReader named(R"({"a":1})", 1);
    Tokenizer n(named, 64);
    Token tok;
    ASSERT_FALSE(n.Next(tok));
    ASSERT_FALSE(n.Skip());
    ASSERT_FALSE(n.Next(tok));
    EXPECT_EQ(tok.text, "1");
}

TEST(Tokenizer, SkipChecksTheSyntaxOfWhatItPasses) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"[1}", "json: invalid character '}' after array element (offset 2)"},
        {"{\"a\":1]", "json: invalid character ']' after object key:value pair (offset 6)"},
        {"{\"a\" 1}", "json: invalid character '1' after object key (offset 5)"},
        {"[1,]", "json: invalid character ']' looking for beginning of value (offset 3)"},
        {"{\"a\":1,}", "json: invalid character '}' looking for beginning of object key string (offset 7)"},
        {"[tru]", "json: invalid character ']' in literal true (expecting 'e') (offset 4)"},
        {"[\"a\x01\"]", "json: invalid character '\\x01' in string literal (offset 3)"},
        {R"(["\u12g4"])", "json: invalid character 'g' in \\u hexadecimal character escape (offset 6)"},
        {"[1.e5]", "json: invalid character 'e' in numeric literal (offset 3)"},
        {"[[[1]]", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        for (size_t chunk : kChunks) {
            ChunkReader r(c.in, chunk);
            Tokenizer t(r, 64);
            EXPECT_EQ(t.Skip().Message(), c.want) << c.in << " chunk " << chunk;
        }
    }
}

// A text value read under a limit starts as the text read whole and tells
// its whole length, however long it is, while the tokenizer's memory stays
// put; member names and texts inside nothing long are not touched.
TEST(Tokenizer, LimitTextHoldsOnlyTheFirstBytesOfLongTexts) {
    const std::string mixed = "ab\\\"c\\u00e9\xff\xc3\xa9\\ud83d\\ude00 ";
    std::string longMixed;
    while (longMixed.size() < (3u << 20)) longMixed += mixed;
    const std::string cases[] = {
        "",
        "short",
        std::string(300, 'x'),
        std::string(3u << 20, 'y'),
        "\\n" + std::string(3u << 20, 'z'),  // escaped early, then long
        longMixed,
    };
    const size_t keep = 1000;
    for (const auto& text : cases) {
        for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
            // The long member name must come whole though the limit is on.
            const std::string doc = "[\"" + text + "\",{\"" + text + "\":\"" + text + "\"},7]";
            ChunkReader whole(doc, chunk);
            Tokenizer w(whole, 4096);
            ChunkReader part(doc, chunk);
            Tokenizer t(part, 4096);
            t.LimitText(keep);
            Token wt, pt;
            for (int i = 0; i < 8; ++i) {
                ASSERT_FALSE(w.Next(wt)) << i;
                const std::string want(wt.text);
                ASSERT_FALSE(t.Next(pt)) << i;
                ASSERT_EQ(pt.kind, wt.kind) << i;
                const std::string got(pt.text);
                // The member name and non-text tokens must match the unlimited tokenizer exactly.
                if (i == 3 || wt.kind != Kind::String) {
                    EXPECT_EQ(got, want) << i;
                    continue;
                }
                // TextLength gives the whole decoded length even when pt.text is cut. The kept
                // part is at least min(keep, whole) bytes and is a prefix of the whole text.
                EXPECT_EQ(t.TextLength(pt.text), want.size()) << i << " " << text.substr(0, 20);
                EXPECT_GE(got.size(), std::min(keep, want.size())) << i;
                EXPECT_EQ(got, want.substr(0, got.size())) << i << " " << text.substr(0, 20);
            }
            EXPECT_EQ(t.Peek(pt.kind), io::ErrEOF);
            // Only the member name may grow the buffer; the values do not.
            if (text.size() < 4096) {
                EXPECT_EQ(t.BufferSize(), 4096u);
            }
            // With no member names, held memory stays under 64 KiB at every token, even for the 3
            // MiB texts.
            ChunkReader values(std::string("[\"") + text + "\",\"" + text + "\"]", chunk);
            Tokenizer v(values, 4096);
            v.LimitText(keep);
            for (int i = 0; i < 4; ++i) {
                ASSERT_FALSE(v.Next(pt)) << i;
                EXPECT_LT(v.HeldBytes(), 64u << 10) << i << " " << text.substr(0, 20);
            }
        }
    }
}


// A member name read under a limit starts as the name read whole, holds
// exactly the limit when it is cut, and tells its whole length; where the
// values around the name are as without the limit, and the name costs no
// memory, however long it is.
TEST(Tokenizer, LimitNamesHoldsOnlyTheFirstBytesOfLongNames) {
    const size_t keep = 1000;
    const std::string big(3u << 20, 'y');
    const std::string cases[] = {
        "",
        "short",
        std::string(keep - 1, 'n'),
        std::string(keep, 'n'),  // exactly at the limit: whole
        std::string(keep + 1, 'n'),
        big,
        // Escapes and invalid UTF-8 across the cut and in the dropped part.
        std::string(keep - 1, 'e') + "\\n\\u00e9\\ud83d\\ude00\\\"\\\\" + big + "\\u0041\\t",
        "\\t" + big,
        std::string(keep - 2, 'u') + "\xff\xff" + big + "\xc3\xa9\xe2\x82",
    };
    for (const auto& name : cases) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
            // This skips byte-by-byte reading only for the names longer than big.
            if (chunk == 1 && name.size() > big.size()) continue;  // byte by byte, one long name is enough
            SCOPED_TRACE(name.substr(0, 20) + " of " + std::to_string(name.size()) + ", chunk " +
                         std::to_string(chunk));
            // A nested object's member name is under the limit too.
            const std::string doc = "{\"" + name + "\":\"" + name + "\",\"after\":[{\"" + name + "\":1}]}";
            ChunkReader whole(doc, chunk);
            Tokenizer w(whole, 4096);
            ChunkReader part(doc, chunk);
            Tokenizer t(part, 4096);
            t.LimitNames(keep);
            Token wt, pt;
            for (int i = 0; i < 11; ++i) {
                ASSERT_FALSE(w.Next(wt)) << i;
                const std::string want(wt.text);
                ASSERT_FALSE(t.Next(pt)) << i;
                ASSERT_EQ(pt.kind, wt.kind) << i;
                const std::string got(pt.text);
                if (i != 1 && i != 6) {
                    EXPECT_EQ(got, want) << i;
                    continue;
                }
                EXPECT_EQ(t.TextLength(pt.text), want.size()) << i;
                if (got.size() < want.size()) {
                    EXPECT_EQ(got.size(), keep) << i;
                    EXPECT_EQ(got, want.substr(0, keep)) << i;
                } else {
                    EXPECT_EQ(got, want) << i;
                }
                if (i == 1) {
                    // Memory is checked only at the first name, which has just been read.
                    EXPECT_LT(t.HeldBytes(), 64u << 10);
                }
            }
            // Bytes dropped from a name still count toward the offset.
            EXPECT_EQ(t.InputOffset(), static_cast<int64_t>(doc.size()));
            EXPECT_EQ(t.Peek(pt.kind), io::ErrEOF);
        }
    }
}

// A fault in the dropped part of a name is found where it is found without
// the limit.
TEST(Tokenizer, LimitNamesChecksTheDroppedPart) {
    // The pad places every fault far past the 10-byte limit, in the part of the name that is not
    // kept.
    const std::string pad(10000, 'p');
    const std::string cases[] = {
        "{\"" + pad + "\\x\":1}",
        "{\"" + pad + "\\u12g4\":1}",
        "{\"" + pad + "\x01\":1}",
        "{\"" + pad + "\":1",
        "{\"" + pad,
        "{\"" + pad + "\" 1}",
    };
    for (const auto& doc : cases) {
        for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
            ChunkReader whole(doc, chunk);
            Tokenizer w(whole, 4096);
            ChunkReader part(doc, chunk);
            Tokenizer t(part, 4096);
            t.LimitNames(10);
            Error we, te;
            Token tok;
            // Each tokenizer is read until it returns an error.
            while (!(we = w.Next(tok))) {
            }
            while (!(te = t.Next(tok))) {
            }
            // Every document ends in an error, never a clean end.
            EXPECT_NE(te, io::ErrEOF) << doc.substr(doc.size() - 10);
            EXPECT_EQ(te.Message(), we.Message()) << doc.substr(doc.size() - 10) << " chunk " << chunk;
        }
    }
}

}  // namespace
}  // namespace platform::json
