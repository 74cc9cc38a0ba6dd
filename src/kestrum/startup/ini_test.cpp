/*
 * Table tests for the parser's dialect, reference replacing, the bound on references that refer to
 * each other, and the exact error messages with their line numbers.
 */
#include "kestrum/startup/ini.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using kv = std::map<std::string, std::string>;

// On a parse failure the test is marked failed and an empty map is returned, so the comparison
// that follows fails as well.
kv parseOK(std::string_view text) {
    auto r = parseINI(text, "test.cfg");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r.value() : kv{};
}

TEST(INI, Dialect) {
    struct tc {
        const char* name;
        std::string text;
        kv want;
    };
    // Rows of note: comment cutting runs before quote removal, so quoted "a#b" keeps only "a with
    // its quote; a triple quote alone on its line starts the value with a newline; text after a
    // closing back-quote is ignored; a backslash continuation joins trimmed lines with no space.
    const tc cases[] = {
        {"byte-order mark skipped", "\xEF\xBB\xBF[kestrum]\nstage = production\n", {{"kestrum.stage", "production"}}},
        {"sections and keys lower-cased, values keep case", "[KesTrum]\nStage = Production\n",
         {{"kestrum.stage", "Production"}}},
        {"dotted section nests", "[resource.Orders]\nstart = 2024-01-01\n", {{"resource.orders.start", "2024-01-01"}}},
        {"colon delimits, first delimiter wins", "[a]\nx : 1\ny = b:c\nz: d=e\n",
         {{"a.x", "1"}, {"a.y", "b:c"}, {"a.z", "d=e"}}},
        {"blanks around key and value dropped", "[a]\n   x   =   two words  \t\n", {{"a.x", "two words"}}},
        {"comment lines", "# one\n; two\n[a]\n  # three\nx=1\n", {{"a.x", "1"}}},
        {"inline comment cut", "[a]\noptions = a;b\nx = 1 # note\n", {{"a.options", "a"}, {"a.x", "1"}}},
        {"comment cut inside quotes too", "[a]\nx = \"a#b\"\ny = 'c;d'\n", {{"a.x", "\"a"}, {"a.y", "'c"}}},
        {"quotes removed", "[a]\nx = \"quoted value\"\ny = 'single'\nz = \"\"\n",
         {{"a.x", "quoted value"}, {"a.y", "single"}, {"a.z", ""}}},
        {"unbalanced or inner quotes kept", "[a]\nx = \"abc\ny = \"a\"b\"\nz = 'a\"\n",
         {{"a.x", "\"abc"}, {"a.y", "\"a\"b\""}, {"a.z", "'a\""}}},
        {"back-quoted literal", "[a]\noptions = `a;b # c`\n", {{"a.options", "a;b # c"}}},
        {"triple-quoted literal", "[a]\nx = \"\"\"say \"hi\"; #1\"\"\"\n", {{"a.x", "say \"hi\"; #1"}}},
        {"literal across lines", "[a]\nx = `first\n  second; #\nthird` ignored\ny = 2\n",
         {{"a.x", "first\n  second; #\nthird"}, {"a.y", "2"}}},
        {"triple-quoted across lines", "[a]\nx = \"\"\"one\ntwo\"\"\"\n", {{"a.x", "one\ntwo"}}},
        {"triple quotes alone open the literal", "[a]\nx = \"\"\"\na;b\n\"\"\"\n", {{"a.x", "\na;b\n"}}},
        {"backslash continuation", "[a]\nx = one \\\n   two\\\n three\ny = 1\n",
         {{"a.x", "one twothree"}, {"a.y", "1"}}},
        {"continuation ended by blank line", "[a]\nx = one\\\n\ny = 1\n", {{"a.x", "one"}, {"a.y", "1"}}},
        {"continuation at end of file", "[a]\nx = one\\", {{"a.x", "one"}}},
        {"empty value is present", "[kestrum]\nstart =\nend=   \n", {{"kestrum.start", ""}, {"kestrum.end", ""}}},
        {"keys before the first section", "top = 1\n[a]\nx = 2\n", {{"default.top", "1"}, {"a.x", "2"}}},
        {"explicit DEFAULT section", "[DEFAULT]\ntop = 1\n", {{"default.top", "1"}}},
        {"later key wins, sections merge", "[a]\nx = 1\n[b]\ny=2\n[a]\nx = 3\n", {{"a.x", "3"}, {"b.y", "2"}}},
        {"CRLF line ends", "[a]\r\nx = 1\r\ny = `p\r\nq`\r\n", {{"a.x", "1"}, {"a.y", "p\nq"}}},
        {"section header comment", "[a] # the a section\nx = 1\n", {{"a.x", "1"}}},
        {"dotted key nests", "[kestrum]\nfoo.bar = 1\n", {{"kestrum.foo.bar", "1"}}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseOK(c.text), c.want);
    }
}

TEST(INI, References) {
    struct tc {
        const char* name;
        std::string text;
        std::string key;
        std::string want;
    };
    // References resolve from the own section before "default", may point to keys defined later,
    // and are matched case-insensitively by name; another section is never searched, and one
    // unknown name leaves the whole value as written.
    const tc cases[] = {
        {"same section", "[a]\nhost = db\nurl = //%(host)s/x\n", "a.url", "//db/x"},
        {"DEFAULT section", "host = db\n[a]\nurl = %(host)s:1\n", "a.url", "db:1"},
        {"own section before DEFAULT", "host = d\n[a]\nhost = s\nurl = %(host)s\n", "a.url", "s"},
        {"defined later in the file", "[a]\nurl = %(host)s\nhost = db\n", "a.url", "db"},
        {"every occurrence", "[a]\nh = x\nu = %(h)s-%(h)s\n", "a.u", "x-x"},
        {"nested", "[a]\nb = %(c)s\nc = deep\nu = [%(b)s]\n", "a.u", "[deep]"},
        {"name case-insensitive", "[a]\nHost = db\nu = %(HOST)s\n", "a.u", "db"},
        {"unresolvable stays and ends replacing", "[a]\nh = x\nu = %(nope)s %(h)s\n", "a.u", "%(nope)s %(h)s"},
        {"other section not searched", "[b]\nh = x\n[a]\nu = %(h)s\n", "a.u", "%(h)s"},
        {"self reference stays", "[a]\nu = %(u)s\n", "a.u", "%(u)s"},
        {"not a reference", "[a]\nh = x\nu = %(h) %()s 100%\n", "a.u", "%(h) %()s 100%"},
        {"inside a literal", "[a]\nh = x\nu = `%(h)s;`\n", "a.u", "x;"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        kv got = parseOK(c.text);
        // got[c.key] inserts an empty value for a missing key, so a missing key shows up as a
        // mismatch against the non-empty want.
        EXPECT_EQ(got[c.key], c.want);
    }
}

TEST(INI, ReferencesThatReferToEachOtherEnd) {
    // Each value doubles per round, so only the size cap stops it; the test checks the result
    // stays bounded, with room above the 1 MiB cap.
    kv got = parseOK("[a]\nx = %(y)s%(y)s\ny = %(x)s%(x)s\n");
    EXPECT_LE(got["a.x"].size(), size_t(1) << 21);
}

TEST(INI, Errors) {
    struct tc {
        std::string text;
        std::string err;
    };
    // Messages give the one-based line where the problem starts; an unclosed literal names its key
    // rather than the line's text and reports its opening line.
    const tc cases[] = {
        {"[a]\njust a word\n", "test.cfg:2: key-value delimiter not found: just a word"},
        {"[kestrum\nx=1\n", "test.cfg:1: unclosed section: [kestrum"},
        {"[ ]\n", "test.cfg:1: empty section name: [ ]"},
        {"[a]\n = 1\n", "test.cfg:2: empty key name: = 1"},
        {"[a]\nx = `open\nmore\n", "test.cfg:2: missing closing quote of value: x"},
    };
    // Each row must fail; the input text is printed if it parses.
    for (const tc& c : cases) {
        auto r = parseINI(c.text, "test.cfg");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().Message(), c.err);
    }
}

}  // namespace
}  // namespace kestrum
