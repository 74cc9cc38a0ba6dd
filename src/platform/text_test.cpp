#include "platform/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
    struct Case {
        std::string got, want;
    };
    Case cases[] = {
        {Sprintf("[%d:%s] Downloading %s/%s", 3, "orders", "a", "b"), "[3:orders] Downloading a/b"},
        {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
        {Sprintf("%v|%v|%v", true, 2.5, -7), "true|2.5|-7"},
        {Sprintf("%.2f MB", 1.005), "1.00 MB"},
        {Sprintf("%.2f", 2.675), "2.67"},
        {Sprintf("%5d|%-4s|%04d", 42, "ab", 7), "   42|ab  |0007"},
        {Sprintf("100%%"), "100%"},
        {SprintfArgs("%s and %d", {}), "%!s(MISSING) and %!d(MISSING)"},
        {Sprintf("took %s", 1500ms), "took 1.5s"},
        {Sprintf("%v", Error()), "<nil>"},
        {Sprintf("%x", 255), "ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, Escapes) {
    struct Case {
        std::string in, want;
    };
    Case cases[] = {
        {"plain", "\"plain\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {"\a\b\f\v\\", "\"\\a\\b\\f\\v\\\\\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"bad\xff", "\"bad\\xff\""},
        {"\xC2\x85", "\"\\u0085\""},
        {"\xEF\xBB\xBF", "\"\\ufeff\""},
        {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The cleaning of every text a service sends for the log: one line, nothing
// that a terminal takes as a command.
TEST(OneLineText, ControlsFormatCharactersAndSeparatorsBecomeBlanks) {
    struct tc {
        std::string in, want;
    };
    const tc cases[] = {
        {"plain text: é € 😀", "plain text: é € 😀"},
        {"a\nb\tc\rd", "a b c d"},
        {std::string("nul\0x", 5), "nul x"},
        {"del\x7f c1\xc2\x85 c1\xc2\x9f kept\xc2\xa0", "del  c1  c1  kept\xc2\xa0"},
        // Format characters: soft hyphen, zero-width space, right-to-left
        // override, byte order mark, a tag character; the two separators.
        {"a\xc2\xad" "b\xe2\x80\x8b" "c\xe2\x80\xae" "d\xef\xbb\xbf" "e\xf3\xa0\x80\x81" "f",
         "a b c d e f"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line para "},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        // An escape sequence loses its escape: the terminal shows the rest as text.
        {"\x1b[2J\x1b]8;;x\x1b\\y", " [2J ]8;;x \\y"},
    };
    for (const tc& c : cases) EXPECT_EQ(OneLineText(c.in), c.want) << c.in;
}

TEST(QuotePrefix, LongTextsKeepTheirStartAndTheirLength) {
    EXPECT_EQ(QuotePrefix("short \n", 16), Quote("short \n"));
    EXPECT_EQ(QuotePrefix("exactly8", 8), "\"exactly8\"");
    EXPECT_EQ(QuotePrefix("123456789", 8), "\"12345678\"... (9 bytes)");
    // The cut falls inside "é" (two bytes): the prefix ends before it.
    EXPECT_EQ(QuotePrefix("abc\xc3\xa9" "def", 4), "\"abc\"... (8 bytes)");
    EXPECT_EQ(QuotePrefix(std::string(1 << 20, 'x'), 4096), "\"" + std::string(4096, 'x') + "\"... (1048576 bytes)");
}

// The start of a body read to a bound: the length that follows is the one
// known for the whole body, and a lower bound says so.
TEST(QuotePrefix, TheStartOfALongerTextGivesTheWholeLength) {
    struct tc {
        std::string start;
        TextLength whole;
        std::string want;
    };
    const tc cases[] = {
        {"abc", {3, false}, "\"abc\""},
        {"abc", {1000, false}, "\"abc\"... (1000 bytes)"},
        {"abc", {3, true}, "\"abc\"... (at least 3 bytes)"},
        {"123456789", {9, false}, "\"12345678\"... (9 bytes)"},
        {"123456789", {9, true}, "\"12345678\"... (at least 9 bytes)"},
        // The cut falls inside "é": the quote ends before it.
        {"abcdefg\xc3\xa9", {1 << 30, false}, "\"abcdefg\"... (1073741824 bytes)"},
        // The start itself ends inside a character of the longer text.
        {"abc\xc3", {10, false}, "\"abc\"... (10 bytes)"},
        {"abc\xf0\x9f\x98", {4, true}, "\"abc\"... (at least 4 bytes)"},
        // Broken bytes that no continuation mends are the text's own.
        {"abc\xc3", {4, false}, "\"abc\\xc3\""},
        {"abc\xff", {10, false}, "\"abc\\xff\"... (10 bytes)"},
        {"abc\xe0\x80", {10, false}, "\"abc\\xe0\\x80\"... (10 bytes)"},
        {"abc\xbf\xbf\xbf\xbf", {10, false}, "\"abc\\xbf\\xbf\\xbf\\xbf\"... (10 bytes)"},
    };
    for (const tc& c : cases) EXPECT_EQ(QuotePrefix(c.start, 8, c.whole), c.want) << c.start;
    EXPECT_EQ(CharacterPrefix("abc\xc3\xa9", 4), "abc");
    EXPECT_EQ(CharacterPrefix("abc\xc3\xa9", 5), "abc\xc3\xa9");
}

// The unquoted counterpart: one line, the start of a long text and its length.
TEST(OneLinePrefix, LongTextsKeepTheirStartAndTheirLengthOnOneLine) {
    EXPECT_EQ(OneLinePrefix("a\nb\x1b[2J", 16), OneLineText("a\nb\x1b[2J"));
    EXPECT_EQ(OneLinePrefix("123456789", 8), "12345678... (9 bytes)");
    EXPECT_EQ(OneLinePrefix("abc\xc3\xa9" "def", 4), "abc... (8 bytes)");
    EXPECT_EQ(OneLinePrefix("a\n\x07" + std::string(1 << 20, 'x'), 4), "a  x... (1048579 bytes)");
    // The start of a text read to a bound gives the length known of the whole.
    EXPECT_EQ(OneLinePrefix("a\nb", 8, {3, false}), "a b");
    EXPECT_EQ(OneLinePrefix("a\nb", 8, {1000, false}), "a b... (1000 bytes)");
    EXPECT_EQ(OneLinePrefix("123456789", 8, {9, true}), "12345678... (at least 9 bytes)");
    // A start that a read bound cut inside a character shows no U+FFFD for
    // it; a byte that is broken in the text itself still shows as one.
    EXPECT_EQ(OneLinePrefix("ab\xc3", 8, {512, true}), "ab... (at least 512 bytes)");
    EXPECT_EQ(OneLinePrefix("ab\xff" "c", 8, {512, true}), "ab\xef\xbf\xbd" "c... (at least 512 bytes)");
}

// A name is suspect past a few hundred bytes, a message or a link is not:
// prose is shown whole to a bound of its own, and only a flood is cut.
TEST(ShowOutside, NamesAndProseHaveBoundsOfTheirOwn) {
    const std::string message = "a\n" + std::string(998, 'm');
    EXPECT_EQ(ShowOutside(message), "a " + std::string(254, 'm') + "... (1000 bytes)");
    EXPECT_EQ(ShowOutsideProse(message), "a " + std::string(998, 'm'));
    const std::string atBound(kOutsideProseBytes, 'p');
    EXPECT_EQ(ShowOutsideProse(atBound), atBound);
    EXPECT_EQ(ShowOutsideProse(atBound + "p"), atBound + "... (" + std::to_string(kOutsideProseBytes + 1) + " bytes)");
    EXPECT_EQ(ShowOutsideProse(std::string(10 << 20, 'f')), std::string(kOutsideProseBytes, 'f') + "... (10485760 bytes)");
    EXPECT_EQ(ShowOutsideProse(atBound, {20000, false}), atBound + "... (20000 bytes)");
    EXPECT_EQ(ShowOutsideProse("cut by its source", {32767, true}), "cut by its source... (at least 32767 bytes)");
}

// The guard on the way out keeps the lines and tabs of the program's own
// texts and takes from everything else what a terminal would obey.
TEST(HarmlessLines, KeepsLineEndsAndTabsAndBlanksEveryOtherControl) {
    struct tc {
        std::string in, want;
    };
    const tc cases[] = {
        {"plain text: é € 😀\n", "plain text: é € 😀\n"},
        {"first error\nsecond error\n\tdetail", "first error\nsecond error\n\tdetail"},
        {"title \x1b]0;x\x07 here", "title  ]0;x  here"},
        {"back\rover", "back over"},
        {std::string("nul\0x", 5), "nul x"},
        {"c1\xc2\x9b" "2J zero\xe2\x80\x8bwidth line\xe2\x80\xa8sep", "c1 2J zero width line sep"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const tc& c : cases) EXPECT_EQ(HarmlessLines(c.in), c.want) << c.in;
}

TEST(FormatDuration, CompactUnits) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string want;
    };
    Case cases[] = {
        {0ns, "0s"},         {800ns, "800ns"},        {2us, "2\xC2\xB5s"},
        {1500us, "1.5ms"},   {45s, "45s"},            {3723500ms, "1h2m3.5s"},
        {1h, "1h0m0s"},      {61s, "1m1s"},           {-1500ms, "-1.5s"},
        {1234567891ns, "1.234567891s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatFloat, ShortestRoundTrip) {
    EXPECT_EQ(FormatFloat(0.1), "0.1");
    EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
    EXPECT_EQ(FormatFloat(1e21), "1e+21");
    EXPECT_EQ(FormatFloat(0.0001), "0.0001");
    EXPECT_EQ(FormatFloat(0.00001), "1e-05");
    EXPECT_EQ(FormatFloat(-2.5), "-2.5");
    EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

TEST(ParseNumbers, MessagesNameTextAndReason) {
    EXPECT_EQ(ParseInt("-42").value(), -42);
    EXPECT_EQ(ParseInt("+7").value(), 7);
    EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
    EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(ParseInt("abc").error().Message(), "parsing \"abc\": invalid syntax");
    EXPECT_EQ(ParseInt(" 4").error().Message(), "parsing \" 4\": invalid syntax");
    EXPECT_EQ(ParseInt("").error().Message(), "parsing \"\": invalid syntax");
    EXPECT_EQ(ParseInt("99999999999999999999").error().Message(),
              "parsing \"99999999999999999999\": value out of range");
    EXPECT_EQ(ParseInt("2147483648", 32).error().Message(), "parsing \"2147483648\": value out of range");
    EXPECT_EQ(ParseInt("-2147483648", 32).value(), INT32_MIN);
    EXPECT_TRUE(ParseBool("True").value());
    EXPECT_FALSE(ParseBool("0").value());
    EXPECT_EQ(ParseBool("yes").error().Message(), "parsing \"yes\": invalid syntax");
    // An outside text of any size is quoted cut, with its length.
    const std::string cut = "\"" + std::string(256, '7') + "\"... (1000 bytes)";
    EXPECT_EQ(ParseInt(std::string(999, '7') + "x").error().Message(), "parsing " + cut + ": invalid syntax");
    EXPECT_EQ(ParseInt(std::string(1000, '7')).error().Message(), "parsing " + cut + ": value out of range");
    EXPECT_EQ(ParseBool(std::string(1000, '7')).error().Message(), "parsing " + cut + ": invalid syntax");
}

// Short numbers take a road without overflow tests: at the digit counts
// around its end, every value and every refusal is strtoll's.
TEST(ParseNumbers, IntegersAtTheDigitCountBorders) {
    std::vector<std::string> texts;
    for (const char* digits : {"9", "1", "0", "5"}) {
        for (size_t n = 1; n <= 21; ++n) {
            for (const char* sign : {"", "-", "+"}) texts.push_back(sign + std::string(n, digits[0]));
        }
    }
    for (const char* t : {"2147483647", "2147483648", "-2147483648", "-2147483649", "999999999", "-999999999",
                          "1000000000", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                          "-9223372036854775809", "999999999999999999", "1000000000000000000", "00000000000000000001",
                          "12345678a", "-", "+", "1 ", "１２", "0x10", "12345678901234567x"}) {
        texts.push_back(t);
    }
    for (int bits : {32, 64}) {
        for (const std::string& t : texts) {
            SCOPED_TRACE(t + " in " + std::to_string(bits) + " bits");
            size_t from = t[0] == '-' || t[0] == '+' ? 1 : 0;
            bool digitsOnly = t.size() > from && t.find_first_not_of("0123456789", from) == std::string::npos;
            Result<int64_t> got = ParseInt(t, bits);
            if (!digitsOnly) {
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().Message(), "parsing \"" + t + "\": invalid syntax");
                continue;
            }
            errno = 0;
            long long want = std::strtoll(t.c_str(), nullptr, 10);
            bool inRange = errno != ERANGE && (bits == 64 || (want >= INT32_MIN && want <= INT32_MAX));
            if (inRange) {
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(got.value(), want);
            } else {
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().Message(), "parsing \"" + t + "\": value out of range");
            }
        }
    }
}

}  // namespace
}  // namespace platform
