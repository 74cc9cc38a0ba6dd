/*
 * Feeds TerminationRecordReader from in-memory text or from small hand-written readers, and checks
 * three things: the bytes passed on, the error that ends the read, and the cursor it reports
 * afterwards. readAll and readText do the reading and collect the outcome. The case tables run
 * each body at several read sizes, so line ends fall both inside and across reads. Two custom
 * sources cover a connection that fails partway and a line that never ends.
 */
#include "twc/termination_reader.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace platform;
using namespace twc;

namespace {

// The smallest valid termination record: it has no nextCursor, so NextCursor stays empty after it.
const std::string kEnd = R"({"$type":"metadata","complete":true})";

// What one full read gives: every byte handed on, the message of the first failing read, and the
// cursor read after it.
struct Outcome {
    std::string data;
    std::string error;  // "EOF" for the end
    std::string cursor;
};

Outcome readAll(io::Reader& src, size_t chunk = 5) {
    TerminationRecordReader r(src);
    Outcome o;
    std::vector<char> buf(chunk);
    // Enough reads for the longest body of these tests in the smallest pieces.
    for (int i = 0; i < 10000000; ++i) {
        // A Read can return bytes together with its error, because the last piece of a pending
        // line comes back with readErr_. The bytes are therefore appended before the error is
        // checked.
        io::IOResult res = r.Read(buf.data(), buf.size());
        o.data.append(buf.data(), res.n);
        if (res.err) {
            o.error = res.err.Message();
            // Errors stick, and an empty read is no read at all.
            io::IOResult again = r.Read(buf.data(), buf.size());
            EXPECT_EQ(again.n, 0u);
            EXPECT_EQ(again.err, res.err);
            EXPECT_EQ(r.Read(buf.data(), 0).err, Error());
            break;
        }
    }
    // Read only after the loop, since the cursor is set only once ErrEOF has been reached.
    o.cursor = r.NextCursor();
    return o;
}

// StringReader is not a BufferedReader, so the reader wraps it in its own 4096-byte buffer.
Outcome readText(const std::string& text, size_t chunk = 5) {
    io::StringReader src(text);
    return readAll(src, chunk);
}

}  // namespace

TEST(TerminationRecordReader, Cases) {
    struct Case {
        // body is the stream fed in, data the bytes expected out, error a prefix of the final
        // message, cursor the expected NextCursor.
        std::string name, body, data, error, cursor;
    } cases[] = {
        {"two records, no cursor", "{\"a\":1}\n{\"a\":2}\n" + kEnd + "\n", "{\"a\":1}\n{\"a\":2}\n", "EOF", ""},
        {"cursor", "{\"a\":1}\n{\"$type\":\"metadata\",\"complete\":true,\"nextCursor\":\"c/1=\"}\n", "{\"a\":1}\n",
         "EOF", "c/1="},
        {"members in any case", "{\"$TYPE\":\"metadata\",\"Complete\":true,\"NEXTCURSOR\":\"x\"}", "", "EOF", "x"},
        {"null cursor", "{\"$type\":\"metadata\",\"complete\":true,\"nextCursor\":null}\n", "", "EOF", ""},
        {"only the record", kEnd + "\n", "", "EOF", ""},
        {"empty body", "", "", "tidewell response has no termination record", ""},
        {"blank lines only", "\n  \r\n\t\n", "", "tidewell response has no termination record", ""},
        {"blank lines dropped", "\n{\"a\":1}\n\r\n \n{\"a\":2}\n\n" + kEnd + "\n\n  \n", "{\"a\":1}\n{\"a\":2}\n", "EOF", ""},
        {"no final line feed", "{\"a\":1}\n" + kEnd, "{\"a\":1}\n", "EOF", ""},
        {"carriage returns kept", "{\"a\":1}\r\n" + kEnd + "\r\n", "{\"a\":1}\r\n", "EOF", ""},
        {"not complete", "{\"a\":1}\n{\"$type\":\"metadata\",\"complete\":false}\n", "{\"a\":1}\n",
         "tidewell response did not complete successfully", ""},
        {"complete missing", "{\"$type\":\"metadata\"}\n", "", "tidewell response did not complete successfully", ""},
        {"followed by a record", kEnd + "\n{\"a\":1}\n", kEnd + "\n", "tidewell response has no termination record", ""},
        {"wrong type", "{\"$type\":\"Metadata\",\"complete\":true}\n", "",
         "tidewell response has no termination record", ""},
        {"null line", "null\n", "", "tidewell response has no termination record", ""},
        {"malformed", "{\"a\":1}\n{\"$type\":\"meta", "{\"a\":1}\n", "invalid tidewell termination record: ", ""},
        {"member of the wrong type", "{\"$type\":\"metadata\",\"complete\":\"yes\"}", "",
         "invalid tidewell termination record: ", ""},
        {"two values", kEnd + " " + kEnd, "", "invalid tidewell termination record: ", ""},
        {"an array", "[1]", "", "invalid tidewell termination record: ", ""},
    };
    for (const auto& c : cases) {
        // With chunk 1, every line leaves through many calls that move pendingPos_ one byte at a
        // time. With chunk 4096, a whole line leaves in one call.
        for (size_t chunk : {1, 5, 4096}) {
            Outcome o = readText(c.body, chunk);
            EXPECT_EQ(o.data, c.data) << c.name;
            // The error is matched as a prefix, so "invalid tidewell termination record: " accepts
            // whatever JSON error the decoder appends.
            EXPECT_TRUE(o.error.rfind(c.error, 0) == 0) << c.name << ": " << o.error;
            EXPECT_EQ(o.cursor, c.cursor) << c.name;
        }
    }
}

TEST(TerminationRecordReader, CursorOnlyAfterTheEnd) {
    io::StringReader src("{\"a\":1}\n{\"b\":2}\n{\"$type\":\"metadata\",\"complete\":true,\"nextCursor\":\"n\"}\n");
    TerminationRecordReader r(src);
    char buf[8];
    // The 8-byte buffer exactly fits the first line. To fill pendingLine_, readLine has already
    // read line two and holds it back, but the end has not been seen, so the cursor is still
    // empty.
    io::IOResult res = r.Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, res.n), "{\"a\":1}\n");
    EXPECT_EQ(r.NextCursor(), "");
    std::string rest;
    for (;;) {
        res = r.Read(buf, sizeof buf);
        rest.append(buf, res.n);
        if (res.err) break;
    }
    // The record line never appears in the output: it stays held back in lastLine_ and is parsed
    // once EOF arrives.
    EXPECT_EQ(rest, "{\"b\":2}\n");
    EXPECT_EQ(res.err, io::ErrEOF);
    EXPECT_EQ(r.NextCursor(), "n");
}

TEST(TerminationRecordReader, SourceFailureAfterTheReleasedLines) {
    struct failing : io::Reader {
        Error err = New("connection reset");
        std::string data;
        size_t pos = 0;
        io::IOResult Read(char* buf, size_t len) override {
            // Once the data runs out, every read fails with err and gives no bytes, so the
            // buffered reader sees a failure that is not ErrEOF.
            if (pos >= data.size()) return {0, err};
            size_t n = std::min(len, data.size() - pos);
            std::memcpy(buf, data.data() + pos, n);
            pos += n;
            return {n, Error()};
        }
    };
    // A piece read with the failure releases the line before it, but is
    // itself never passed on; with no piece, the last full line stays back.
    struct Case {
        std::string data, want;
    } cases[] = {
        {"{\"a\":1}\n{\"a\":2}\n{\"a\":3", "{\"a\":1}\n{\"a\":2}\n"},
        {"{\"a\":1}\n{\"a\":2}\n", "{\"a\":1}\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        failing src;
        src.data = c.data;
        TerminationRecordReader r(src);
        std::string got;
        // A 3-byte buffer splits each 8-byte line over several reads, and the error comes with the
        // read that ends the last released line.
        char buf[3];
        io::IOResult res;
        do {
            res = r.Read(buf, sizeof buf);
            got.append(buf, res.n);
        } while (!res.err);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(res.err, src.err);
        // finish parses the held-back line only on ErrEOF, so after a source failure no cursor is
        // ever set.
        EXPECT_EQ(r.NextCursor(), "");
    }
}

TEST(TerminationRecordReader, UsesALargeEnoughBufferedReaderAsIs) {
    io::StringReader src("{\"a\":1}\n" + kEnd + "\n");
    // At 8192 bytes, the buffer is at least 4096, so the constructor reads through it directly
    // instead of wrapping it.
    io::BufferedReader big(src, 8192);
    Outcome o = readAll(big);
    EXPECT_EQ(o.data, "{\"a\":1}\n");
    EXPECT_EQ(o.error, "EOF");
    // A long line needs no line limit.
    std::string longLine = "{\"s\":\"" + std::string(100000, 'x') + "\"}\n";
    // At 100009 bytes, this line is below kMaxTerminationRecordBytes, so readLine takes it whole,
    // holds it back, and releases it when kEnd arrives.
    Outcome l = readText(longLine + kEnd, 4096);
    EXPECT_EQ(l.data, longLine);
}

// The record is read by the JSON reader's rules: invalid UTF-8 is no error,
// the last of duplicate members counts, a line too long to be a record is
// simply not one.
TEST(TerminationRecordReader, RecordReadByTheReadersRules) {
    // 2 * (1 << 20) bytes is past the record limit, so any line holding big takes the passLongLine
    // path.
    const std::string big(2 * kMaxTerminationRecordBytes, 'x');
    const std::string record = "{\"a\":1}\n";
    struct Case {
        std::string name, body, data, error, cursor;
    } cases[] = {
        {"invalid UTF-8 in an extra member", record + "{\"$type\":\"metadata\",\"note\":\"caf\xe9 \xff\",\"complete\":true}\n",
         record, "EOF", ""},
        {"invalid UTF-8 in the cursor", "{\"$type\":\"metadata\",\"complete\":true,\"nextCursor\":\"a\xff\"}", "", "EOF",
         "a\xef\xbf\xbd"},
        {"last duplicate wins", "{\"$type\":\"metadata\",\"complete\":false,\"complete\":true,\"nextCursor\":\"1\","
                                "\"NextCursor\":\"2\"}",
         "", "EOF", "2"},
        {"last duplicate wins, false", "{\"$type\":\"metadata\",\"complete\":true,\"COMPLETE\":false}", "",
         "tidewell response did not complete successfully", ""},
        {"extra member of any size and depth",
         "{\"$type\":\"metadata\",\"x\":[[[[{\"y\":\"" + std::string(100000, 'y') + "\"}]]]],\"complete\":true}", "",
         "EOF", ""},
        {"nested deeper than the reader's limit", record + std::string(100000, '['), record,
         "invalid tidewell termination record: json: exceeded max depth (offset 1000)", ""},
        {"a byte-order mark is no JSON in a stream", record + "\xEF\xBB\xBF" + kEnd, record,
         "invalid tidewell termination record: json: invalid character '\\xef' looking for beginning of value "
         "(offset 0)",
         ""},
        {"too long to be a record", record + "{\"$type\":\"metadata\",\"complete\":true,\"pad\":\"" + big + "\"}\n",
         record + "{\"$type\":\"metadata\",\"complete\":true,\"pad\":\"" + big + "\"}\n",
         "tidewell response has no termination record", ""},
        {"long record, then the termination record", record + "{\"s\":\"" + big + "\"}\n" + kEnd,
         record + "{\"s\":\"" + big + "\"}\n", "EOF", ""},
        {"long record without a line end", "{\"s\":\"" + big + "\"}", "{\"s\":\"" + big + "\"}",
         "tidewell response has no termination record", ""},
        {"long blank line after the record", record + kEnd + "\n" + std::string(3 * kMaxTerminationRecordBytes, ' '),
         record, "EOF", ""},
        {"long blank start of a record", std::string(3 * kMaxTerminationRecordBytes, ' ') + record + kEnd, record, "EOF",
         ""},
    };
    // A 7-byte read size falls out of step with the 4096-byte buffer, so pieces end at odd
    // offsets.
    for (const auto& c : cases) {
        for (size_t chunk : {7, 4096}) {
            Outcome o = readText(c.body, chunk);
            // EXPECT_TRUE is used here so that a mismatch prints sizes rather than megabytes of
            // text.
            EXPECT_TRUE(o.data == c.data) << c.name << ": " << o.data.size() << " bytes, want " << c.data.size();
            EXPECT_TRUE(o.error.rfind(c.error, 0) == 0) << c.name << ": " << o.error;
            EXPECT_EQ(o.cursor, c.cursor) << c.name;
        }
    }
}

// A line without end is handed on as it arrives: nothing waits for its end.
TEST(TerminationRecordReader, EndlessLineStreamsThrough) {
    // A source with no line end and no end at all: the first read is filled with '[', every later
    // one with 'a'.
    struct endless : io::Reader {
        size_t given = 0;
        io::IOResult Read(char* buf, size_t len) override {
            std::memset(buf, given == 0 ? '[' : 'a', len);
            given += len;
            return {len, Error()};
        }
    } src;
    // This unbuffered source gets the reader's own 4096-byte buffer.
    TerminationRecordReader r(src);
    char buf[100];
    // ReadUntil stops at kMaxTerminationRecordBytes without finding '\n'. dropBlankPrefix fails on
    // '[', so the piece becomes pendingLine_ with passingLongLine_ set, and this first Read can
    // already return 100 bytes.
    io::IOResult res = r.Read(buf, sizeof buf);
    ASSERT_FALSE(res.err);
    ASSERT_EQ(res.n, sizeof buf);
    EXPECT_EQ(buf[0], '[');
    // Reading stopped near the record limit instead of waiting for a line end. The check allows
    // twice the limit to leave room for the buffer's read-ahead.
    EXPECT_LE(src.given, 2 * kMaxTerminationRecordBytes);
}
