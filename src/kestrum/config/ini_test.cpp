/*
 * Tests parseINI on the configuration dialect: table cases for the syntax, the %(name)s
 * references, the bounds that stop references from growing without end, a long run of reference
 * openings in one value, and the exact error texts with their line numbers and quoting. parseOK
 * turns a parse failure into a test failure and returns an empty map, so a case that does not
 * parse shows both the error and a mismatch.
 */
#include "kestrum/config/ini.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace kestrum {
namespace {

using kv = std::map<std::string, std::string>;

// Every text is parsed under the name test.cfg, which error texts begin with.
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
    // Whole maps are compared, so an extra or missing key fails a case too. The comment cut comes
    // before quote removal, so "a#b" keeps an unbalanced quote that then stays. A continuation
    // appends the trimmed next line directly after the text before the backslash: "one \", "two\",
    // "three" gives "one twothree".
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
    // SCOPED_TRACE names the case in any failure message.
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
    // The cases trace the lookup order: own section, then DEFAULT, never another section; a key's
    // own name is skipped in its own section. The first unresolved reference stops all replacing,
    // so "%(nope)s %(h)s" stays whole although h exists. "%(h)" without "s" and "%()s" with an
    // empty name are no references.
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
        // operator[] yields an empty value for a missing key, so a missing key fails as a
        // mismatch.
        EXPECT_EQ(got[c.key], c.want);
    }
}

TEST(INI, ReferencesThatReferToEachOtherEnd) {
    // x expands once through y into four copies of "%(x)s"; a key never refers to itself, so
    // replacing ends there and the value stays small.
    kv got = parseOK("[a]\nx = %(y)s%(y)s\ny = %(x)s%(x)s\n");
    EXPECT_LE(got["a.x"].size(), size_t(1) << 21);
}

// References in a cycle, or that double a value key after key, are refused
// with the key that crossed a bound, not grown without end or cut off
// silently.
TEST(INI, ReferencesThatGrowWithoutBoundAreRefused) {
    // y and z refer to each other, so each round doubles the references in x; at five bytes each,
    // x passes 1 MiB after about 18 rounds, well before the round bound, and a.x, first in name
    // order, is named.
    auto cycle = parseINI("[a]\nx = %(y)s%(y)s\ny = %(z)s%(z)s\nz = %(y)s%(y)s\n", "test.cfg");
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error().Message(), "test.cfg: the references in the value of a.x make it longer than 1 MiB");

    // Each key doubles the one before it: 17 keys hold 1 MiB between them,
    // 40 keys would hold a TiB. Each value stays under 1 MiB, their sum does not.
    std::string bomb = "[b]\nk00 = " + std::string(15, 'x') + "\n";
    // Values double key by key: k16 is 983 040 bytes and k17, at 1 966 080, is the first past 1
    // MiB, so b.k17 is refused while k00 to k16, expanded before it in name order, stay under 16
    // MiB in sum.
    for (int i = 1; i < 40; ++i) {
        // "%%" gives a literal "%", so each line reads "kNN = %(kMM)s%(kMM)s".
        bomb += platform::Sprintf("k%02d = %%(k%02d)s%%(k%02d)s\n", i, i - 1, i - 1);
    }
    std::string spread;
    for (int copy = 0; copy < 40; ++copy) spread += platform::Sprintf("[c%02d]\nv = %%(k16)s\n", copy);
    // k16 is 15 x 2^16 bytes, just under 1 MiB, and every [cNN] section takes
    // it from the DEFAULT section: 40 of them are more than 16 MiB in all.
    std::string defaults = "k00 = " + std::string(15, 'x') + "\n";
    for (int i = 1; i <= 16; ++i) defaults += platform::Sprintf("k%02d = %%(k%02d)s%%(k%02d)s\n", i, i - 1, i - 1);
    // 16 MiB is 16 777 216 bytes and each copy 983 040, so c00 to c16 take 16 711 680 and c17
    // finds only 65 536 left.
    auto total = parseINI(defaults + spread, "test.cfg");
    ASSERT_FALSE(total.ok());
    // Sections are expanded in name order, [cNN] before DEFAULT: 17 copies fit.
    EXPECT_EQ(total.error().Message(),
              "test.cfg: the references in the values make them longer than 16 MiB in all, at c17.v");

    auto doubling = parseINI(bomb, "test.cfg");
    ASSERT_FALSE(doubling.ok());
    EXPECT_EQ(doubling.error().Message(), "test.cfg: the references in the value of b.k17 make it longer than 1 MiB");

    // Up to the bounds the references are replaced in full.
    kv fits = parseOK(defaults);
    // EXPECT_TRUE with == keeps a failure from printing strings of nearly a megabyte.
    EXPECT_TRUE(fits["default.k16"] == std::string(15 << 16, 'x'));
}

// Finding the end of a reference does not scan the rest of the value again
// for every "%(": a long value of them is read in one pass.
TEST(INI, ManyReferenceOpeningsInOneValue) {
    std::string opens;
    // 800 000 bytes of openings; each one reuses the ")" found for earlier openings, so the value
    // is read in one pass.
    for (int i = 0; i < 400000; ++i) opens += "%(";
    kv got = parseOK("[a]\nh = x\nu = " + opens + "h)x %(h)s\nv = " + opens + opens + ")\n");
    // "%(%(...h)x" is no reference; "%(h)s" is.
    EXPECT_TRUE(got["a.u"] == opens + "h)x x");
    // In v the single ")" closes every opening but nothing follows it, and the last opening would
    // have an empty name, so v is kept as written.
    EXPECT_TRUE(got["a.v"] == opens + opens + ")");
}

TEST(INI, Errors) {
    struct tc {
        std::string text;
        std::string err;
    };
    // Lines are counted from 1 and quoted trimmed and escaped; an unclosed literal names its key
    // instead of its line, and that name is cut at 40 bytes as well.
    const tc cases[] = {
        {"[a]\njust a word\n", "test.cfg:2: key-value delimiter not found: \"just a word\""},
        {"[kestrum\nx=1\n", "test.cfg:1: unclosed section: \"[kestrum\""},
        {"[ ]\n", "test.cfg:1: empty section name: \"[ ]\""},
        {"[a]\n = 1\n", "test.cfg:2: empty key name: \"= 1\""},
        {"[a]\nx = `open\nmore\n", "test.cfg:2: missing closing quote of value: \"x\""},
        // A line is quoted up to 40 bytes, escaped; a cut shows "...".
        {"[a]\n" + std::string(20 << 20, 'p') + "\n",
         "test.cfg:2: key-value delimiter not found: \"" + std::string(40, 'p') + "\"..."},
        {"[a]\n" + std::string(40, 'p') + "\n",
         "test.cfg:2: key-value delimiter not found: \"" + std::string(40, 'p') + "\""},
        {"\x7f" "ELF\x02\x01\x01\x1b[31m\tx\xff\n",
         "test.cfg:1: key-value delimiter not found: \"\\x7fELF\\x02\\x01\\x01\\x1b[31m\\tx\\xff\""},
        {"[a\x1b[2Jb]\n", "test.cfg:1: control character in section name: \"[a\\x1b[2Jb]\""},
        {"[a]\nk\x07" "ey = 1\n", "test.cfg:2: control character in key name: \"k\\aey = 1\""},
        // The cut does not split a character: 39 bytes and then "é".
        {std::string(39, 'p') + "\xc3\xa9 more words\n",
         "test.cfg:1: key-value delimiter not found: \"" + std::string(39, 'p') + "\"..."},
        {"[a]\n" + std::string(50, 'k') + " = `open\n",
         "test.cfg:2: missing closing quote of value: \"" + std::string(40, 'k') + "\"..."},
    };
    for (const tc& c : cases) {
        auto r = parseINI(c.text, "test.cfg");
        // Only the first 80 bytes of a text are printed on failure, since one case is 20 MiB.
        ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
        EXPECT_EQ(r.error().Message(), c.err);
    }
}

}  // namespace
}  // namespace kestrum
