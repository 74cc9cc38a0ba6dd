/*
 * Exercises ParseObjectStream and objectParser over in-memory readers and checks what comes out of
 * them. ChunkReader hands its text out in bounded pieces, so records, names and escapes get split
 * across reads. RepeatReader streams a huge repeated middle without ever holding it. The parse
 * helper follows the consumer contract: it receives until the queue closes and only then calls
 * Wait. The checks cover each record's values (through show), its per-member errors, its warnings
 * as logged, DecodedBytes, the final error, and how the bounded queue holds the parser back.
 */
#include "twc/objp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/value.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace twc {
namespace {

using platform::Error;
using platform::Value;

// Hands out its text in pieces of at most chunk bytes, then fails with
// failure (or reports the end of input when failure is nil).
class ChunkReader : public platform::io::Reader {
public:
    // failure defaults to the empty Error, so the end of data is then reported as ErrEOF.
    ChunkReader(std::string data, size_t chunk, Error failure = Error())
        : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
    platform::io::IOResult Read(char* buf, size_t len) override {
        // A zero-length request returns no bytes and no error, so it never signals the end of
        // input.
        if (len == 0) return {0, Error()};
        // Once every byte is handed out, each later call returns 0 bytes with the error; data and
        // error never come in the same call.
        if (pos_ == data_.size()) return {0, failure_ ? failure_ : platform::io::ErrEOF};
        // For example, a chunk of 4 over 18 bytes gives reads of 4, 4, 4, 4 and 2, then the error.
        size_t n = std::min({len, chunk_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, Error()};
    }
    size_t Pos() const { return pos_.load(); }
    size_t Size() const { return data_.size(); }

private:
    std::string data_;
    size_t chunk_;
    Error failure_;
    // Atomic because the parser task advances it in Read while the test thread reads it through
    // Pos.
    std::atomic<size_t> pos_{0};
};

using testsupport::LogCapture;

Resource resourceOf(std::vector<Field> fields) {
    Resource r;
    // The table name "t" is what error and warning texts show, as in "t.id".
    r.Table = "t";
    r.Fields = std::move(fields);
    return r;
}

// The values of a record with their kinds: "i32:7 nil str:x".
std::string show(const Object& o) {
    // The tag is picked by the variant index, so this array's order must match the order of
    // Value's alternatives; index 0 prints no value after it.
    static const char* tags[] = {"nil", "bool", "time", "f64", "i32", "i64", "str"};
    std::string out;
    for (const Value& v : o.Values) {
        if (!out.empty()) out += ' ';
        out += tags[v.index()];
        if (v.index() != 0) out += ":" + platform::FormatValue(v);
    }
    return out;
}

struct Parsed {
    std::vector<Object> objects;
    Error err;
};

// Receives until the queue is closed before calling Wait, as the contract requires; r outlives
// result because result is destroyed on return.
Parsed parse(platform::io::Reader& r, const Resource& res, std::optional<platform::Zone> zone = std::nullopt) {
    Parsed p;
    ParseResult result = ParseObjectStream(r, std::move(zone), res);
    while (auto o = result.Objects->Receive()) p.objects.push_back(std::move(*o));
    p.err = result.Wait();
    return p;
}

Parsed parse(const std::string& in, const Resource& res, std::optional<platform::Zone> zone = std::nullopt) {
    // One MiB chunks hand every input of these tests over in a single read.
    ChunkReader r(in, 1 << 20);
    return parse(r, res, std::move(zone));
}

TEST(ObjectParser, Records) {
    const Resource idNameAt = resourceOf({{"id", "integer"}, {"name", "string"}, {"at", "datetime"}});
    struct Case {
        std::string record;
        std::string values;
        std::vector<std::string> errors;
    } cases[] = {
        // The integer from a JSON text; null and absent members; an unknown member skipped.
        {R"({"id":"7","name":null,"extra":{"x":1}})", "i32:7 nil nil", {}},
        {"null", "nil nil nil", {}},
        {"{}", "nil nil nil", {}},
        // A failed member gives no value: the later ones move forward.
        {R"({"id":7.5,"name":"n","at":"2024-03-05"})",
         "str:n time:2024-03-05 00:00:00 +0000 UTC",
         {"could not convert 7.5 to integer (t.id#number): parsing \"7.5\": invalid syntax"}},
        {R"({"at":"2024-03-05T13:45:00+02:00","id":true,"name":"x"})",
         "str:x",
         {"could not convert true to integer (t.id#bool): parsing \"true\": invalid syntax",
          "could not convert 2024-03-05T13:45:00+02:00 to datetime (t.at#string): invalid date: "
          "2024-03-05T13:45:00+02:00"}},
        {R"({"id":{"b":"v","a":[1]},"name":[],"at":false})",
         "str:[]",
         {"could not convert map[a:[1] b:v] to integer (t.id#object): parsing \"map[a:[1] b:v]\": invalid syntax",
          "could not convert false to datetime (t.at#bool): invalid date: false"}},
        {R"({"id":[1,2]})", "nil nil",
         {"could not convert [1 2] to integer (t.id#array): parsing \"[1 2]\": invalid syntax"}},
        // The later of two members counts; members in any order; unknown nested values skipped.
        {R"({"name":"a","id":1,"name":"b","id":null})", "nil str:b nil", {}},
        {R"({"x":[{"}":"]"},"\"{"],"at":"2024-03-05","y":{"id":99},"id":-3})",
         "i32:-3 nil time:2024-03-05 00:00:00 +0000 UTC", {}},
        // Texts unescaped, invalid UTF-8 as U+FFFD, numbers and literals as their text.
        {"{\"name\":\"a\\tb\\u00e9\xFF\"}", "nil str:a\tbé\xEF\xBF\xBD nil", {}},
    };
    // Each case holds one record. Member conversion failures land in Object.Errors, never in the
    // final error, and a failed member adds no value, so show lists fewer values than there are
    // fields.
    for (const auto& c : cases) {
        Parsed p = parse(c.record, idNameAt);
        ASSERT_FALSE(p.err) << c.record << ": " << p.err.Message();
        ASSERT_EQ(p.objects.size(), 1u) << c.record;
        const Object& o = p.objects[0];
        EXPECT_EQ(show(o), c.values) << c.record;
        std::vector<std::string> errs;
        for (const auto& e : o.Errors) errs.push_back(e.Message());
        EXPECT_EQ(errs, c.errors) << c.record;
        // No text here exceeds the string limit, so no case may warn.
        EXPECT_EQ(o.WarningCount, 0);
    }
}

TEST(ObjectParser, MemberTextsOfEveryKind) {
    const Resource r = resourceOf({{"s", "string"}, {"b", "boolean"}, {"d", "double"}, {"l", "long"}});
    struct Case {
        std::string record, values;
    } cases[] = {
        {R"({"s":1.50,"b":"TRUE","d":"1e2","l":"12"})", "str:1.50 bool:false f64:100 i64:12"},
        {R"({"s":true,"b":1,"d":-0.5,"l":-9223372036854775808})",
         "str:true bool:false f64:-0.5 i64:-9223372036854775808"},
        {R"({"s":false,"b":true,"d":"-Infinity","l":9223372036854775807})",
         "str:false bool:true f64:-Inf i64:9223372036854775807"},
        {R"({"s":{"b":[1,"x y",null],"a":{"c":true}}})", "str:map[a:map[c:true] b:[1 x y <nil>]] nil nil nil"},
        {R"({"s":{},"b":[]})", "str:map[] bool:false nil nil"},
        {R"({"s":{"k":1,"k":{"z":[]},"a":"x:y"}})", "str:map[a:x:y k:map[z:[]]] nil nil nil"},
        {R"({"s":[[],[[]],{"":null}]})", "str:[[] [[]] map[:<nil>]] nil nil nil"},
    };
    // The texts of numbers and literals feed each field's conversion, and objects and arrays feed
    // it their rendering; no case may give a member error.
    for (const auto& c : cases) {
        Parsed p = parse(c.record, r);
        ASSERT_FALSE(p.err) << c.record;
        ASSERT_EQ(p.objects.size(), 1u);
        EXPECT_EQ(show(p.objects[0]), c.values) << c.record;
        EXPECT_TRUE(p.objects[0].Errors.empty()) << c.record;
    }
    // Both values are out of range; the errors come in field order, d before l, and each names the
    // input's kind as "string".
    Parsed p = parse(R"({"d":"1e400","l":"9223372036854775808"})", r);
    ASSERT_EQ(p.objects.size(), 1u);
    ASSERT_EQ(p.objects[0].Errors.size(), 2u);
    EXPECT_EQ(p.objects[0].Errors[0].Message(),
              "could not convert 1e400 to double (t.d#string): parsing \"1e400\": value out of range");
    EXPECT_EQ(p.objects[0].Errors[1].Message(),
              "could not convert 9223372036854775808 to long (t.l#string): parsing \"9223372036854775808\": value "
              "out of range");
}

TEST(ObjectParser, DuplicateFieldNamesFillOnlyTheLaterField) {
    // Two fields share the name "a"; the name maps to the later one (the long at index 2), so the
    // integer field at index 0 stays nil in every record.
    const Resource r = resourceOf({{"a", "integer"}, {"b", "string"}, {"a", "long"}});
    Parsed p = parse(R"({"a":5,"b":"x"})" "\n" R"({"b":"y","a":6})", r);
    ASSERT_FALSE(p.err);
    ASSERT_EQ(p.objects.size(), 2u);
    EXPECT_EQ(show(p.objects[0]), "nil str:x i64:5");
    EXPECT_EQ(show(p.objects[1]), "nil str:y i64:6");
}

TEST(ObjectParser, DateTimesInTheGivenZone) {
    auto ams = platform::Zone::Load("Europe/Amsterdam");
    ASSERT_TRUE(ams.ok());
    const Resource r = resourceOf({{"d", "datetime"}, {"t", "time"}});
    // Three records on one line, separated by blanks only.
    Parsed p = parse(R"({"d":"2024-03-05","t":"08:00:00"} {"d":"2024-03-05T13:45:00.123+02:00"} {"d":""})", r,
                     ams.value());
    ASSERT_FALSE(p.err);
    ASSERT_EQ(p.objects.size(), 3u);
    // The date-only value is midnight UTC shown in the zone, 01:00 CET; the "time" field keeps UTC
    // and year 0000.
    EXPECT_EQ(show(p.objects[0]), "time:2024-03-05 01:00:00 +0100 CET time:0000-01-01 08:00:00 +0000 UTC");
    // 13:45 at +02:00 is 11:45 UTC, which is 12:45 at +01:00 in CET.
    EXPECT_EQ(show(p.objects[1]), "time:2024-03-05 12:45:00.123 +0100 CET nil");
    // An empty text gives the zero time rather than a member error.
    EXPECT_EQ(show(p.objects[2]), "time:0001-01-01 00:00:00 +0000 UTC nil");
}

TEST(ObjectParser, LongStringsAreCutWithOneWarningEach) {
    std::string e300;
    // 150 two-byte characters make 300 bytes.
    for (int i = 0; i < 150; ++i) e300 += "é";
    std::string a255(255, 'a');
    const Resource r = resourceOf({{"s", "string"}, {"x", "text"}, {"d", "decimal"}, {"ok", "string"}});
    LogCapture log;
    Parsed p = parse("{\"s\":\"" + e300 + "\",\"x\":\"" + e300 + "\",\"d\":\"" + e300 + "\",\"ok\":\"" + a255 +
                         "\"}",
                     r);
    ASSERT_FALSE(p.err);
    ASSERT_EQ(p.objects.size(), 1u);
    const Object& o = p.objects[0];
    ASSERT_EQ(o.Values.size(), 4u);
    // Cutting at 255 would split a two-byte character, so the value ends at 254 bytes.
    EXPECT_EQ(std::get<std::string>(o.Values[0]), e300.substr(0, 254));
    // The "text" field is kept whole and does not warn.
    EXPECT_EQ(std::get<std::string>(o.Values[1]), e300);
    EXPECT_EQ(std::get<std::string>(o.Values[2]), e300.substr(0, 254));
    // Exactly 255 bytes is within the limit: no cut and no warning.
    EXPECT_EQ(std::get<std::string>(o.Values[3]), a255);
    // Only the "string" and "decimal" fields were cut, one warning each, logged in field order
    // with the whole length.
    EXPECT_EQ(o.WarningCount, 2);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "WARNING: t.s exceeds the 255-byte string limit (300 bytes); truncating at a UTF-8 character boundary");
    EXPECT_EQ(lines[1],
              "WARNING: t.d exceeds the 255-byte string limit (300 bytes); truncating at a UTF-8 character boundary");
}

// Gives head, then body repeated for count bytes, then tail, without ever
// holding the repeated part.
class RepeatReader : public platform::io::Reader {
public:
    RepeatReader(std::string head, std::string body, size_t count, std::string tail)
        : parts_{std::move(head), std::move(body), std::move(tail)}, count_(count) {}
    platform::io::IOResult Read(char* buf, size_t len) override {
        size_t n = 0;
        // Fills buf across the parts in one call; the middle part's size is count_, not its
        // string's length.
        while (n < len && part_ < 3) {
            const std::string& s = parts_[part_];
            size_t size = part_ == 1 ? count_ : s.size();
            // At a part's end, moves to the next one; continue skips empty parts too.
            if (at_ == size) {
                ++part_;
                at_ = 0;
                continue;
            }
            size_t m = std::min(len - n, size - at_);
            if (part_ == 1) {
                // Takes each byte of the middle modulo the body length, so count_ need not be a
                // multiple of it.
                for (size_t i = 0; i < m; ++i) buf[n + i] = s[(at_ + i) % s.size()];
            } else {
                std::memcpy(buf + n, s.data() + at_, m);
            }
            n += m;
            at_ += m;
        }
        // The end is reported only by a call that finds nothing left, never together with data.
        if (n == 0) return {0, platform::io::ErrEOF};
        return {n, Error()};
    }

private:
    std::string parts_[3];
    size_t count_;
    size_t part_ = 0;
    size_t at_ = 0;
};

// A "string" value of many MiB passes with the parse's memory bounded; it is
// cut as a short one is and its warning gives the whole length. A "text"
// value is held whole, as it is kept.
TEST(ObjectParser, LongStringValueIsNotHeldWhole) {
    // 48 MiB of a two-byte character: the count is even, so the value ends on a character
    // boundary.
    const size_t size = size_t{48} << 20;  // "é" repeated: an even count of bytes
    std::string e254;
    // 127 characters make the 254 bytes the cut keeps.
    for (int i = 0; i < 127; ++i) e254 += "é";
    const Resource r = resourceOf({{"s", "string"}, {"n", "integer"}, {"x", "text"}});
    LogCapture log;
    const std::string head = "{\"s\":\"", rest = "\",\"n\":7,\"x\":\"\\u00e9\"}";
    // The second record lists x before s and lacks n, so it shows that the slots are reset between
    // records.
    RepeatReader in(head, "é", size, rest + "\n{\"x\":\"y\",\"s\":\"z\"}");
    objectParser parser(in, nullptr, r);
    Object o;
    bool got = false;
    // objectParser is used directly so that heldBytes can be read right after the record.
    ASSERT_FALSE(parser.next(o, got));
    ASSERT_TRUE(got);
    EXPECT_LT(parser.heldBytes(), size_t{1} << 20);
    // DecodedBytes covers the record's bytes: head, the 48 MiB and rest; the following newline
    // belongs to the next record.
    EXPECT_EQ(o.DecodedBytes, static_cast<int64_t>(head.size() + size + rest.size()));
    EXPECT_EQ(show(o), "str:" + e254 + " i32:7 str:é");
    EXPECT_EQ(o.WarningCount, 1);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING: t.s exceeds the 255-byte string limit (" + std::to_string(size) +
                            " bytes); truncating at a UTF-8 character boundary");
    // A reused out must come back filled from the second record alone, with n as nil.
    ASSERT_FALSE(parser.next(o, got));
    ASSERT_TRUE(got);
    EXPECT_EQ(show(o), "str:z nil str:y");
    // At the end of input between records, got is false and the error is none.
    ASSERT_FALSE(parser.next(o, got));
    EXPECT_FALSE(got);
}

// A member name that no field has passes with the parse's memory bounded,
// however long it is and whatever its value; the record's values are those
// of its other members, and the next record is read as ever.
TEST(ObjectParser, LongUnknownMemberNameIsNotHeldWhole) {
    const size_t size = size_t{48} << 20;
    const Resource r = resourceOf({{"id", "integer"}, {"name", "string"}});
    const std::string head = "{\"id\":7,\"\\u0041", rest = "\\n\xff\":[1,{\"name\":\"no\"}],\"name\":\"n\"}";
    // The six-byte piece repeats exactly 8388608 times in 48 MiB, so the name's escaped quote is
    // never split at its end; the rest adds an escape and an invalid byte before the name ends.
    RepeatReader in(head, "name\\\"", size, rest + "\n{\"name\":\"second\"}");
    objectParser parser(in, nullptr, r);
    Object o;
    bool got = false;
    ASSERT_FALSE(parser.next(o, got));
    ASSERT_TRUE(got);
    EXPECT_LT(parser.heldBytes(), size_t{1} << 20);
    EXPECT_EQ(o.DecodedBytes, static_cast<int64_t>(head.size() + size + rest.size()));
    // The "name" inside the unknown member's value is skipped; only the top-level "name" fills the
    // field.
    EXPECT_EQ(show(o), "i32:7 str:n");
    EXPECT_TRUE(o.Errors.empty());
    ASSERT_FALSE(parser.next(o, got));
    ASSERT_TRUE(got);
    EXPECT_EQ(show(o), "nil str:second");
    ASSERT_FALSE(parser.next(o, got));
    EXPECT_FALSE(got);
}

// A member name is kept only as far as it can still match a field; a name
// that starts with a field's name and goes on matches none, whether it is
// kept whole or cut, and a name that is a field's however it is escaped or
// read still matches it.
TEST(ObjectParser, NameThatStartsWithAFieldsNameIsNoMatch) {
    const Resource r = resourceOf({{"id", "integer"}, {"amount_total", "double"}, {"n", "string"}});
    // The longest field name, "amount_total", has 12 bytes, so names are kept up to 13 bytes; the
    // cases around that length check both the kept and the cut path.
    const std::string more(100000, 'x');
    struct Case {
        std::string name;
        std::string values;
    } cases[] = {
        {"amount_total", "i32:1 f64:99 str:v"},
        {"amount\\u005ftotal", "i32:1 f64:99 str:v"},
        {"amount_totalx", "i32:1 nil str:v"},   // as long as a name is kept
        {"amount_totalxy", "i32:1 nil str:v"},  // one byte longer: cut when it runs past the buffer
        {"amount_total" + more, "i32:1 nil str:v"},
        {"amount_total\\u0000", "i32:1 nil str:v"},
        {"n" + more, "i32:1 nil str:v"},
        {"id" + more, "i32:1 nil str:v"},
        {"amount_tota", "i32:1 nil str:v"},
        {"", "i32:1 nil str:v"},
    };
    for (const auto& c : cases) {
        // Chunks of 1 and 7 split the name, escapes included, at many points; 1 MiB gives it
        // whole.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
            SCOPED_TRACE(c.name.substr(0, 20) + " of " + std::to_string(c.name.size()) + ", chunk " +
                         std::to_string(chunk));
            // The value 99 lands in amount_total only when the member name matches it exactly.
            ChunkReader in("{\"id\":1,\"" + c.name + "\":99,\"n\":\"v\"}\n", chunk);
            Parsed p = parse(in, r);
            ASSERT_FALSE(p.err) << p.err.Message();
            ASSERT_EQ(p.objects.size(), 1u);
            EXPECT_EQ(show(p.objects[0]), c.values);
        }
    }
    // A field's object value is decoded whole, its members' names too.
    const Resource idX = resourceOf({{"id", "integer"}, {"x", "text"}});
    // Far longer than any kept member name, yet inside field x's object value it must survive
    // whole in the rendering.
    const std::string name(1000, 'm');
    for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
        ChunkReader in("{\"x\":{\"" + name + "\":1},\"id\":2}", chunk);
        Parsed p = parse(in, idX);
        ASSERT_FALSE(p.err) << p.err.Message();
        ASSERT_EQ(p.objects.size(), 1u);
        // EXPECT_TRUE on the comparison keeps a failure message to the first 40 bytes instead of
        // printing the 1000-byte name.
        EXPECT_TRUE(show(p.objects[0]) == "i32:2 str:map[" + name + ":1]") << show(p.objects[0]).substr(0, 40);
    }
}

TEST(ObjectParser, DecodedBytesCoverEachRecordFromThePreviousEnd) {
    const Resource r = resourceOf({{"id", "integer"}});
    // The first record is 2 blanks plus 8 bytes (10), the second a newline plus 12 bytes (13), the
    // third "\r\n" plus "null" (6); the trailing newlines belong to no record.
    const std::string in = "  {\"id\":1}\n{ \"id\" : 2 }\r\nnull\n\n";
    // DecodedBytes must not depend on how the reads cut the input.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{1} << 20}) {
        ChunkReader reader(in, chunk);
        Parsed p = parse(reader, r);
        ASSERT_FALSE(p.err);
        ASSERT_EQ(p.objects.size(), 3u);
        EXPECT_EQ(p.objects[0].DecodedBytes, 10);
        EXPECT_EQ(p.objects[1].DecodedBytes, 13);
        EXPECT_EQ(p.objects[2].DecodedBytes, 6);
    }
}

TEST(ObjectParser, FinalErrors) {
    const Resource r = resourceOf({{"id", "integer"}});
    struct Case {
        std::string in;
        size_t records;
        std::string err;  // "" for none
    } cases[] = {
        {"{\"id\":1}\n{\"id\":2}\n", 2, ""},
        {"", 0, ""},
        {"{\"id\":1}\n{\"id\":", 1, "unexpected EOF"},
        {"{\"id\":1}\n{\"id\":[1,{\"a\":", 1, "unexpected EOF"},
        {"{\"id\":1}\n{\"id\":\"ab", 1, "unexpected EOF"},
        {"{\"id\":1}\n[1,2]\n{\"id\":3}", 1, "json: cannot decode array into object (offset 9)"},
        {"{\"id\":1} \"x\"", 1, "json: cannot decode string into object (offset 9)"},
        {"7", 0, "json: cannot decode number into object (offset 0)"},
        {"{\"id\":1}\n[1,", 1, "unexpected EOF"},
        {"{\"id\":1}\n{\"id\" 2}", 1, "json: invalid character '2' after object key (offset 15)"},
        {"{\"id\":1}\n{\"id\":2,}", 1,
         "json: invalid character '}' looking for beginning of object key string (offset 17)"},
        {"{\"id\":1}}", 1, "json: invalid character '}' looking for beginning of value (offset 8)"},
    };
    // Offsets count from the start of input: after the 8-byte first record and its newline,
    // "[1,2]" starts at offset 9.
    for (const auto& c : cases) {
        Parsed p = parse(c.in, r);
        EXPECT_EQ(p.objects.size(), c.records) << c.in;
        EXPECT_EQ(p.err.Message(), c.err) << c.in;
        if (c.err == "unexpected EOF") {
            // The error must be the bare value itself, not only carry the same message.
            EXPECT_EQ(p.err, platform::io::ErrUnexpectedEOF) << "the bare error";
        }
        if (c.err.find("cannot decode") != std::string::npos) {
            // Non-object top-level values must come out as json::TypeError.
            EXPECT_NE(platform::As<platform::json::TypeError>(p.err), nullptr);
        }
    }
}

TEST(ObjectParser, ReaderFailureAfterTwoRecords) {
    const Resource r = resourceOf({{"id", "integer"}});
    const Error boom = platform::New("tidewell download failed");
    // The reader fails after the second record's closing brace, after a newline, or inside a third
    // record; the two complete records arrive every time.
    for (std::string tail : {"", "\n", "\n{\"id\":3,"}) {
        ChunkReader reader("{\"id\":1}\n{\"id\":2}" + tail, 4, boom);
        Parsed p = parse(reader, r);
        ASSERT_EQ(p.objects.size(), 2u) << tail;
        EXPECT_EQ(show(p.objects[1]), "i32:2");
        // The final error unwraps to the reader's own error value and is wrapped as
        // json::ReadError.
        EXPECT_TRUE(platform::Is(p.err, boom)) << p.err.Message();
        EXPECT_NE(platform::As<platform::json::ReadError>(p.err), nullptr);
        EXPECT_EQ(p.err.Message(), "json: read error: tidewell download failed");
    }
    // A reader error that wraps the unexpected end of input comes out bare.
    const Error cut = platform::Errorf("gzip: %w", platform::io::ErrUnexpectedEOF);
    // Chunks of 3 end the input inside the second record, so only the first one is delivered.
    ChunkReader reader("{\"id\":1}\n{\"id\"", 3, cut);
    Parsed p = parse(reader, r);
    EXPECT_EQ(p.objects.size(), 1u);
    EXPECT_EQ(p.err, platform::io::ErrUnexpectedEOF);
}

TEST(ObjectParser, ParserWaitsWhileTheQueueIsFull) {
    const Resource r = resourceOf({{"id", "long"}});
    std::string in;
    const int total = 3000;
    for (int i = 0; i < total; ++i) in += platform::Sprintf("{\"id\":%d}\n", i);
    ChunkReader reader(in, 64);
    ParseResult result = ParseObjectStream(reader, std::nullopt, r);
    // Waits until the parser has filled all 1024 slots while nothing is received.
    auto queueFull = [&] { return result.Objects->Len() >= kObjectQueueCapacity; };
    EXPECT_TRUE(testsupport::WaitUntil(queueFull, testsupport::Scaled(std::chrono::seconds(10))));
    ASSERT_EQ(result.Objects->Len(), kObjectQueueCapacity);
    // Snapshot of the reader's progress, taken while the queue is full.
    size_t pos = reader.Pos();
    // The parser must NOT go on: no condition shows that something does not
    // happen, so the test gives it a while to go wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.Objects->Len(), kObjectQueueCapacity);
    EXPECT_EQ(reader.Pos(), pos) << "the parser must wait for room";
    // The reader is not exhausted, so the parser is blocked rather than done.
    EXPECT_LT(pos, reader.Size());
    // Taking records lets it go on until the queue is full again.
    int64_t want = 0;
    Object o;
    // Records arrive in stream order, ids 0 to 199; a "long" field gives int64_t.
    for (; want < 200; ++want) {
        ASSERT_TRUE(result.Objects->ReceiveInto(o));
        ASSERT_EQ(std::get<int64_t>(o.Values.at(0)), want);
    }
    EXPECT_TRUE(testsupport::WaitUntil(queueFull, testsupport::Scaled(std::chrono::seconds(10))));
    EXPECT_EQ(result.Objects->Len(), kObjectQueueCapacity);
    // The 200 freed slots let the parser read on.
    EXPECT_GT(reader.Pos(), pos);
    // Drains until the queue closes, so Wait below cannot block.
    while (result.Objects->ReceiveInto(o)) {
        ASSERT_EQ(std::get<int64_t>(o.Values.at(0)), want);
        ++want;
    }
    EXPECT_EQ(want, total);
    EXPECT_FALSE(result.Wait());
    // A second Wait must give the same none error.
    EXPECT_FALSE(result.Wait());
}

TEST(ObjectParser, DroppingTheResultUnblocksTheParser) {
    const Resource r = resourceOf({{"id", "long"}});
    std::string in;
    // 2000 records are more than the queue holds, so the parser blocks unless something drains the
    // queue.
    for (int i = 0; i < 2000; ++i) in += "{\"id\":1}\n";
    ChunkReader reader(in, 1 << 20);
    {
        ParseResult result = ParseObjectStream(reader, std::nullopt, r);
        // The moved-from result must be left inert, so that destroying both waits only once.
        ParseResult moved = std::move(result);
        // Only one record is taken before the block ends and both results are destroyed.
        ASSERT_TRUE(moved.Objects->Receive().has_value());
    }
    // The destructor drained the queue and waited for the task, so the parser read the whole
    // input.
    EXPECT_EQ(reader.Pos(), reader.Size());
}

}  // namespace
}  // namespace twc
