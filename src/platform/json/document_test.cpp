/*
 * Tests decoding whole documents into a small record built from DecodeObject, DecodeText,
 * DecodeBool and DecodeList, each fed through DecodeDocument or DecodeValues with decodeAnswer as
 * the callback. The cases cover names matched without regard to case, duplicates where the last
 * one wins, invalid UTF-8 turned into U+FFFD, and null leaving a field as it was. They also check
 * exact error messages and offsets, that malformed input gives a syntax error while well-formed
 * input of the wrong kind gives a type error, where a byte-order mark is passed over, the depth
 * limit, and values read one after another from a stream.
 */
#include "platform/json/document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// A record as the program's answers have them: texts, a flag, a list.
struct answer {
    std::string code;
    std::optional<std::string> message;
    // Stays empty until a done member holding true or false arrives; a null done leaves it as it
    // was.
    std::optional<bool> done;
    std::vector<std::string> tags;
};

// Every member name is tested with MemberIs, so "RESPONSE_CODE" and "Response_Code" both land in
// code. A member the record does not know is passed with Skip, which also checks its syntax.
Error decodeAnswer(Tokenizer& t, answer& out) {
    return DecodeObject(t, "answer", [&](std::string_view name, Tokenizer& v) -> Error {
        if (MemberIs(name, "response_code")) return DecodeText(v, "response_code", out.code);
        if (MemberIs(name, "message")) return DecodeText(v, "message", out.message);
        if (MemberIs(name, "done")) return DecodeBool(v, "done", out.done);
        if (MemberIs(name, "tags")) {
            // Clearing here, not in DecodeList, makes a repeated tags member replace the earlier
            // list, and makes a null list end up empty, since DecodeList leaves the vector
            // untouched on null.
            out.tags.clear();
            return DecodeList(v, "tags", "list of strings", [&](Tokenizer& item) {
                // The element is added before it is decoded, so a null element stays in the list
                // as an empty string.
                return DecodeText(item, "tags", out.tags.emplace_back());
            });
        }
        // Skipping keeps nothing of the value: the invalid byte inside "extra" in the first test
        // passes without being decoded or replaced.
        return v.Skip();
    });
}

TEST(Document, ReadByTheReadersRules) {
    answer a;
    // "\xe9 " is cut short by the space, so it becomes one U+FFFD, and \xff and \xfe become one
    // each. "Done":false is then overwritten by "DONE":true.
    ASSERT_FALSE(DecodeDocument(R"( {"RESPONSE_CODE":"first","message":"caf)"
                                "\xe9 \xff\xfe!\",\"Response_Code\":\"last\",\"extra\":{\"x\":[1,\"\xff\"]},"
                                "\"Done\":false,\"DONE\":true,\"tags\":[\"a\",\"b\"]}\n",
                                [&](Tokenizer& t) { return decodeAnswer(t, a); }));
    EXPECT_EQ(a.code, "last");                            // the last duplicate wins, in any case
    EXPECT_EQ(a.message, "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd!");  // each invalid byte is U+FFFD
    EXPECT_EQ(a.done, true);
    EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b"}));

    // Null leaves a field as it was; a null list empties it; a null document has no members.
    a.tags = {"x"};
    // Every member is null: code and done keep "last" and true, while tags is emptied by the clear
    // in decodeAnswer.
    ASSERT_FALSE(DecodeDocument(R"({"response_code":null,"message":null,"done":null,"tags":null})",
                                [&](Tokenizer& t) { return decodeAnswer(t, a); }));
    EXPECT_EQ(a.code, "last");
    EXPECT_EQ(a.done, true);
    EXPECT_TRUE(a.tags.empty());
    // A null document reaches DecodeObject, which consumes the null and never calls the member
    // function.
    ASSERT_FALSE(DecodeDocument("null", [&](Tokenizer& t) { return decodeAnswer(t, a); }));
}

// Offsets count bytes from the start of the input. For example, `{"response_code":"x"` is 20 bytes
// long and ends inside the object, so it fails at offset 20. In `{"extra":` followed by 5000 '[',
// the first '}' stands at offset 9 + 5000 = 5009.
TEST(Document, DecodeErrors) {
    struct Case {
        std::string doc, want;
    } cases[] = {
        {"", "json: unexpected end of JSON input (offset 0)"},
        {"  \n", "json: unexpected end of JSON input (offset 3)"},
        {R"({"response_code":"x")", "json: unexpected end of JSON input (offset 20)"},
        {R"({"done":true} {})", "json: invalid character after top-level value (offset 14)"},
        {R"({"done":true} x)", "json: invalid character 'x' looking for beginning of value (offset 14)"},
        {"[1]", "json: cannot unmarshal array into a value of type answer"},
        {"\"x\"", "json: cannot unmarshal string into a value of type answer"},
        {R"({"response_code":5})", "json: cannot unmarshal number into member \"response_code\" of type string"},
        {R"({"done":"yes"})", "json: cannot unmarshal string into member \"done\" of type bool"},
        {R"({"tags":"a"})", "json: cannot unmarshal string into member \"tags\" of type list of strings"},
        {R"({"tags":[1]})", "json: cannot unmarshal number into member \"tags\" of type string"},
        {R"({"message" "x"})", "json: invalid character '\"' after object key (offset 11)"},
        {"{\"extra\":" + std::string(5000, '[') + "}", "json: invalid character '}' looking for beginning of value (offset 5009)"},
        {std::string(5000, '{'), "json: invalid character '{' looking for beginning of object key string (offset 1)"},
    };
    // A fresh record for each case, so no case sees fields left over by the one before.
    for (const auto& c : cases) {
        answer a;
        Error e = DecodeDocument(c.doc, [&](Tokenizer& t) { return decodeAnswer(t, a); });
        // The message is printed with only the first 40 bytes of the document, since some
        // documents are thousands of brackets long.
        EXPECT_EQ(e.Message(), c.want) << c.doc.substr(0, 40);
        // A malformed document is never taken for a cut-off stream.
        EXPECT_FALSE(Is(e, io::ErrUnexpectedEOF)) << c.doc.substr(0, 40);
    }
}

// A value of the wrong kind is a type error only when it is well formed;
// a malformed one is its syntax error, wherever it stands.
TEST(Document, MalformedValuesAreSyntaxErrorsNotTypeErrors) {
    // Each case's expected message also decides which kind of error it must be (see the check
    // below). For the last case: `{"tags":` takes offsets 0 to 7, the list's '[' at offset 8 is
    // depth 2, and refusing its element may open 1000 - 2 = 998 more levels at offsets 9 to 1006.
    // The limit of 1000 is the one the 1001-bracket case shows, so the bracket at offset 1007 is
    // one level too many.
    struct Case {
        std::string doc, want;
    } cases[] = {
        // Where the record wants an object.
        {"fals", "json: unexpected end of JSON input (offset 0)"},
        {"falsy", "json: invalid character 'y' in literal false (expecting 'e') (offset 4)"},
        {"not json", "json: invalid character 'o' in literal null (expecting 'u') (offset 1)"},
        {std::string(1001, '['), "json: exceeded max depth (offset 1000)"},
        {"[1 2]", "json: invalid character '2' after array element (offset 3)"},
        {"\"cut", "json: unexpected end of JSON input (offset 4)"},
        {"-x", "json: invalid character 'x' in numeric literal (offset 1)"},
        {"[[1]]", "json: cannot unmarshal array into a value of type answer"},
        {"false", "json: cannot unmarshal bool into a value of type answer"},
        {"12.5e3", "json: cannot unmarshal number into a value of type answer"},
        // Where a member wants a text, a flag or a list.
        {R"({"response_code":tru})", "json: invalid character '}' in literal true (expecting 'e') (offset 20)"},
        {R"({"done":"open)", "json: unexpected end of JSON input (offset 13)"},
        {R"({"tags":{"a" 1}})", "json: invalid character '1' after object key (offset 13)"},
        {R"({"tags":[[1,]]})", "json: invalid character ']' looking for beginning of value (offset 12)"},
        {R"({"done":{"a":[1]}})", "json: cannot unmarshal object into member \"done\" of type bool"},
        // Nesting is limited as deep as it would be when decoded: the list
        // and the object around the element count.
        {"{\"tags\":" + std::string(100000, '['), "json: exceeded max depth (offset 1007)"},
    };
    for (const auto& c : cases) {
        answer a;
        Error e = DecodeDocument(c.doc, [&](Tokenizer& t) { return decodeAnswer(t, a); });
        EXPECT_EQ(e.Message(), c.want) << c.doc.substr(0, 40);
        // Only type errors contain "cannot unmarshal"; every other message must come from a
        // SyntaxError, including the cut-off ones that DecodeDocument converts.
        EXPECT_EQ(As<SyntaxError>(e) != nullptr, c.want.find("cannot unmarshal") == std::string::npos)
            << c.doc.substr(0, 40);
    }
}

// A byte-order mark is passed over at the very start of a document, and
// only there.
TEST(Document, AByteOrderMarkStartsADocument) {
    // The UTF-8 byte-order mark, three bytes long.
    const std::string bom = "\xEF\xBB\xBF";
    answer a;
    // The mark stands first, so it is passed over and the object behind it decodes normally.
    ASSERT_FALSE(DecodeDocument(bom + R"({"response_code":"x"})", [&](Tokenizer& t) { return decodeAnswer(t, a); }));
    EXPECT_EQ(a.code, "x");

    // A mark passed over leaves nothing behind it, giving offset 3. A mark after a space, a second
    // mark, a mark after the value, or the first two bytes of a mark alone are not passed over, so
    // each is an invalid character at its own offset.
    struct Case {
        std::string doc, want;
    } refused[] = {
        {bom, "json: unexpected end of JSON input (offset 3)"},
        {" " + bom + "{}", "json: invalid character '\\xef' looking for beginning of value (offset 1)"},
        {bom + bom + "{}", "json: invalid character '\\xef' looking for beginning of value (offset 3)"},
        {"{}" + bom, "json: invalid character '\\xef' looking for beginning of value (offset 2)"},
        {"\xEF\xBB{}", "json: invalid character '\\xef' looking for beginning of value (offset 0)"},
    };
    for (const auto& c : refused) {
        Error e = DecodeDocument(c.doc, [&](Tokenizer& t) { return decodeAnswer(t, a); });
        EXPECT_EQ(e.Message(), c.want) << c.doc;
    }
    // A line of a record stream is no document: the mark is refused there.
    Error e = DecodeDocument(
        bom + "{}", [&](Tokenizer& t) { return decodeAnswer(t, a); }, ByteOrderMark::Refuse);
    EXPECT_EQ(e.Message(), "json: invalid character '\\xef' looking for beginning of value (offset 0)");

    // Values one after another: the mark before the first, even when it
    // arrives a byte at a time, and not before a later one.
    class byteAtATime : public io::Reader {
    public:
        // Gives at most one byte per Read, so the three bytes of the mark arrive in three separate
        // reads.
        explicit byteAtATime(std::string s) : s_(std::move(s)) {}
        io::IOResult Read(char* buf, size_t len) override {
            if (at_ == s_.size()) return {0, io::ErrEOF};
            // A zero-length read returns no data and no error, the same as a reader with nothing
            // ready yet.
            if (len == 0) return {0, Error()};
            buf[0] = s_[at_++];
            return {1, Error()};
        }

    private:
        std::string s_;
        size_t at_ = 0;
    };
    std::vector<std::string> codes;
    auto collect = [&](Tokenizer& t) -> Error {
        answer one;
        if (Error err = decodeAnswer(t, one)) return err;
        codes.push_back(one.code);
        return Error();
    };
    // Two objects behind one mark: the mark is passed over once at the start, then both values
    // decode.
    byteAtATime first(bom + R"({"response_code":"a"} {"response_code":"b"})");
    ASSERT_FALSE(DecodeValues(first, collect));
    EXPECT_EQ(codes, (std::vector<std::string>{"a", "b"}));
    // `{"response_code":"a"}` covers offsets 0 to 20 and the newline is at 21, so the second mark
    // starts at 22 and is refused as an invalid character.
    byteAtATime later(R"({"response_code":"a"})" "\n" + bom + "{}");
    EXPECT_EQ(DecodeValues(later, collect).Message(),
              "json: invalid character '\\xef' looking for beginning of value (offset 22)");
    // A mark followed only by white space gives no value and no error.
    io::StringReader onlyMark(bom + "\n");
    EXPECT_FALSE(DecodeValues(onlyMark, collect));
}

// The depth limit stops the read at the first bracket past the limit, without first reading the
// 100000 brackets.
TEST(Document, NestingDeeperThanTheLimitFailsAtOnce) {
    answer a;
    std::string deep = "{\"tags\":" + std::string(100000, '[');
    Error e = DecodeDocument(deep, [&](Tokenizer& t) { return decodeAnswer(t, a); });
    EXPECT_EQ(e.Message(), "json: exceeded max depth (offset 1007)");
    Value v;
    // ReadValue enforces the limit itself: 1000 nested arrays are allowed, and the 1001st, at
    // offset 1000, is refused.
    e = DecodeDocument(std::string(100000, '['), [&](Tokenizer& t) { return t.ReadValue(v); });
    EXPECT_EQ(e.Message(), "json: exceeded max depth (offset 1000)");
}

TEST(Document, ValuesOneAfterAnother) {
    // The values are separated by a newline, by nothing at all, and followed by white space, and
    // all of these are accepted between top-level values.
    io::StringReader r("{\"response_code\":\"a\"}\n{\"response_code\":\"b\"}{\"RESPONSE_CODE\":\"c\"}  \n");
    std::vector<std::string> codes;
    ASSERT_FALSE(DecodeValues(r, [&](Tokenizer& t) -> Error {
        answer a;
        if (Error e = decodeAnswer(t, a)) return e;
        codes.push_back(a.code);
        return Error();
    }));
    EXPECT_EQ(codes, (std::vector<std::string>{"a", "b", "c"}));

    io::StringReader empty(" \r\n\t");
    // The callback fails if it is ever called, so this proves that white space alone yields no
    // value.
    EXPECT_FALSE(DecodeValues(empty, [&](Tokenizer&) { return New("no value expected"); }));

    // The second object starts at offset 22, and `{"response_code":` is 17 bytes, so the input
    // runs out at offset 39, where the member's value should begin.
    io::StringReader cut("{\"response_code\":\"a\"}\n{\"response_code\":");
    Error e = DecodeValues(cut, [&](Tokenizer& t) {
        answer a;
        return decodeAnswer(t, a);
    });
    EXPECT_EQ(e.Message(), "json: unexpected end of JSON input (offset 39)");
}

}  // namespace
}  // namespace platform::json
