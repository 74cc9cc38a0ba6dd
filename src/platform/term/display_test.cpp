#include "platform/term/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/term/pty_test_support.h"
#include "testing/wait.h"

namespace platform::term {
namespace {

using namespace std::chrono_literals;
using testing::PseudoTerminal;
using testing::Replayed;
using testsupport::Scaled;
using testsupport::WaitUntil;
using Screen = std::vector<std::string>;

std::string Dump(const Screen& s) {
    std::string out;
    for (auto& l : s) out += "|" + l + "|\n";
    return out;
}

// "line <from>" to "line <to>".
Screen Numbered(int from, int to) {
    Screen s;
    for (int n = from; n <= to; ++n) s.push_back("line " + std::to_string(n));
    return s;
}

Screen Join(Screen a, const Screen& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Screen LastRows(const Screen& s, int rows) {
    const size_t n = std::min(s.size(), static_cast<size_t>(std::max(rows, 0)));
    return Screen(s.end() - static_cast<std::ptrdiff_t>(n), s.end());
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

void AddNumberedLines(Display& d, int count) {
    for (int n = 1; n <= count; ++n) d.AddLine({Part::Fixed("line " + std::to_string(n))});
}

TEST(IsTerminal, PseudoTerminalYesPipeAndFileNo) {
    PseudoTerminal pty(100);
    EXPECT_TRUE(IsTerminal(pty.SlaveFd()));
    EXPECT_TRUE(IsTerminal(pty.Writer()));
    EXPECT_EQ(TerminalWidth(pty.SlaveFd()), 100);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(IsTerminal(fds[1]));
    EXPECT_FALSE(IsTerminal(io::FdWriter(fds[1])));
    EXPECT_EQ(TerminalWidth(fds[1]), 0);
    ::close(fds[0]);
    ::close(fds[1]);

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(IsTerminal(::fileno(f)));
    std::fclose(f);

    io::StringWriter sw;
    EXPECT_FALSE(IsTerminal(sw));
    EXPECT_FALSE(IsTerminal(-1));
}

TEST(ReplayTerminal, WideCharactersTakeTwoCellsAndWrapAsOnATerminal) {
    struct Case {
        const char* what;
        std::string out;
        int width;
        Screen want;
    };
    const Case cases[] = {
        {"two cells each", "ab漢字\n", 6, {"ab漢字"}},
        {"wraps when the next does not fit", "ab漢字\n", 4, {"ab漢", "字"}},
        {"a wide character in the last column goes to the next row", "abc漢\n", 4, {"abc", "漢"}},
        {"combining marks join the cell before", "e\u0301\u0323xy\n", 2, {"e\u0301\u0323x", "y"}},
        {"a combining mark after a wide character", "漢\u0301x\n", 3, {"漢\u0301x"}},
        {"overwriting half of a wide character blanks the other half", "漢字\rx\n", 10, {"x 字"}},
        {"an invalid byte takes one cell", "\xffxyz\n", 2, {"\xffx", "yz"}},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::ReplayScreen(c.out, c.width), c.want) << c.what;
}

TEST(Display, DrawsLinesInPlaceWithLogTextAbove) {
    PseudoTerminal pty(40);
    std::atomic<int> counter{0};
    Screen screen;
    {
        Display d(pty.Writer(), {std::chrono::milliseconds(20), {}});
        d.AddLine({Part::Fixed("")});
        auto a = d.AddLine({Part::Fixed("first")});
        d.AddLine({Part::Text([&] { return "count " + std::to_string(counter.load()); })});
        d.AddLine({Part::Fixed("last")});

        ASSERT_TRUE(pty.WaitFor(
            [](const Screen& s) {
                return s == Screen{"", "first", "count 0", "last"};
            },
            &screen))
            << Dump(screen);

        // Each redraw computes the texts anew, in place: no second copy.
        counter = 7;
        ASSERT_TRUE(pty.WaitFor(
            [](const Screen& s) {
                return s == Screen{"", "first", "count 7", "last"};
            },
            &screen))
            << Dump(screen);

        // Text written goes above the lines; a missing line end is added.
        EXPECT_FALSE(d.Write("log one\n").err);
        EXPECT_FALSE(d.Write("log two").err);
        ASSERT_TRUE(pty.WaitFor(
            [](const Screen& s) { return s == Screen{"log one", "log two", "", "first", "count 7", "last"}; }, &screen))
            << Dump(screen);

        // A removed line leaves no gap; removing it again is harmless.
        d.RemoveLine(a);
        d.RemoveLine(a);
        ASSERT_TRUE(pty.WaitFor(
            [](const Screen& s) {
                return s == Screen{"log one", "log two", "", "count 7", "last"};
            },
            &screen))
            << Dump(screen);

        // The last frame shows the text written just before Close.
        EXPECT_FALSE(d.Write("log three\n").err);
        d.Close();
        screen = pty.Screen();
        EXPECT_TRUE(pty.WaitFor(
            [](const Screen& s) { return s == Screen{"log one", "log two", "log three", "", "count 7", "last"}; },
            &screen))
            << Dump(screen);

        auto late = d.Write("too late\n");
        EXPECT_EQ(late.err, ErrDisplayClosed);
        EXPECT_EQ(late.n, 0u);
        d.Close();  // a second Close does nothing
    }
}

TEST(Display, RemovingEveryLineBeforeCloseClearsTheArea) {
    PseudoTerminal pty(40);
    Display d(pty.Writer(), {std::chrono::milliseconds(20), {}});
    auto a = d.AddLine({Part::Fixed("one")});
    auto b = d.AddLine({Part::Fixed("two")});
    Screen screen;
    ASSERT_TRUE(pty.WaitFor([](const Screen& s) { return s == Screen{"one", "two"}; }, &screen)) << Dump(screen);
    d.Write("above\n");
    d.RemoveLine(a);
    d.RemoveLine(b);
    d.Close();
    EXPECT_TRUE(pty.WaitFor([](const Screen& s) { return s == Screen{"above"}; }, &screen)) << Dump(screen);
}

TEST(Display, BarGetsTheWidthTheTextsLeaveAndLinesAreCut) {
    PseudoTerminal pty(30);
    std::atomic<int> seenAvailable{-1000}, seenRequested{-1};
    Display d(pty.Writer(), {std::chrono::milliseconds(20), {}});
    d.AddLine({Part::Fixed("abc"),
               Part::Bar(20,
                         [&](io::Writer& w, const FillStats& st) {
                             seenAvailable = st.AvailableWidth;
                             seenRequested = st.RequestedWidth;
                             w.Write(std::string(std::min(st.AvailableWidth, st.RequestedWidth), '#'));
                             return Error();
                         }),
               Part::Fixed("xyz")});
    d.AddLine({Part::Fixed(std::string(45, 'w'))});
    d.AddLine({Part::Fixed("a"),
               Part::Bar(5,
                         [](io::Writer& w, const FillStats&) {
                             w.Write("never shown");
                             return New("broken");
                         }),
               Part::Fixed("b")});
    Screen screen;
    ASSERT_TRUE(pty.WaitFor(
        [](const Screen& s) {
            return s == Screen{"abc " + std::string(20, '#') + " xyz", std::string(29, 'w') + "…", "a  b"};
        },
        &screen))
        << Dump(screen);
    EXPECT_EQ(seenAvailable.load(), 30 - 3 - 3 - 2);
    EXPECT_EQ(seenRequested.load(), 20);
    d.Close();
}

TEST(Display, WideTextIsCutToTheColumnsAndLeavesNoCopyBehind) {
    // Lines of 50 columns in 30 code points, on a terminal of 40 columns: a
    // line that is drawn uncut wraps, and a redraw that moves up one row for
    // it leaves the row above behind, which piles up and scrolls away.
    const int columns = 40, rows = 12;
    PseudoTerminal pty(columns, rows);
    std::atomic<int> redraws{0};
    Display d(pty.Writer(), {10ms, [&] {
                                 ++redraws;
                                 return TerminalSize{columns, rows};
                             }});
    const std::string wide = Repeat("漢", 20);
    auto first = d.AddLine({Part::Fixed("worker 1: " + wide)});
    d.AddLine({Part::Fixed("worker 2:"), Part::Text([&] { return wide; })});
    d.AddLine({Part::Fixed("total")});
    // 10 columns of "worker n: ", 14 wide characters and the ellipsis: one
    // more would take the ellipsis' column and one beyond it.
    const std::string cut1 = "worker 1: " + Repeat("漢", 14) + "…";
    const std::string cut2 = "worker 2: " + Repeat("漢", 14) + "…";

    Replayed seen;
    auto shows = [&](const Screen& all) {
        seen = pty.Replay();
        return seen.lines == all;
    };
    auto redrawsPass = [&](int n) {
        const int before = redraws;
        return WaitUntil([&] { return redraws >= before + n; }, Scaled(5s));
    };
    Screen want;
    for (const std::string log : {"log one", "log two", "log three"}) {
        d.Write(log + "\n");
        want.push_back(log);
        ASSERT_TRUE(WaitUntil([&] { return shows(Join(want, {cut1, cut2, "total"})); }, Scaled(5s), 10ms))
            << seen.Dump();
        ASSERT_TRUE(redrawsPass(5));
    }

    // Lines below a removed one move up into its row, the last frame too.
    d.RemoveLine(first);
    d.Close();
    pty.Writer().Write("after\n");
    EXPECT_TRUE(WaitUntil([&] { return shows(Join(want, {cut2, "total", "after"})); }, Scaled(5s), 10ms))
        << seen.Dump();
}

TEST(Display, ALineOfSeveralRowsIsMovedUpOverInFull) {
    // No line of the display's own wraps once cut, but one that takes more
    // rows all the same (here by a line feed in its text) must be moved up
    // over in full, or its first row stays behind at every redraw.
    PseudoTerminal pty(40, 12);
    std::atomic<int> redraws{0};
    Display d(pty.Writer(), {10ms, [&] {
                                 ++redraws;
                                 return TerminalSize{40, 12};
                             }});
    d.AddLine({Part::Fixed("first row\nsecond row")});
    d.AddLine({Part::Fixed("last")});
    Replayed seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = pty.Replay();
            return seen.lines == Screen{"first row", "second row", "last"};
        },
        Scaled(5s), 10ms))
        << seen.Dump();
    const int before = redraws;
    ASSERT_TRUE(WaitUntil([&] { return redraws >= before + 5; }, Scaled(5s)));
    d.Close();
    pty.Writer().Write("after\n");
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen = pty.Replay();
            return seen.lines == Screen{"first row", "second row", "last", "after"};
        },
        Scaled(5s), 10ms))
        << seen.Dump();
}

TEST(Display, BarGetsTheColumnsThatWideTextsLeave) {
    std::atomic<int> seenAvailable{-1000};
    io::StringWriter out;
    {
        Display d(out, {10ms, [] { return TerminalSize{30, 0}; }});
        d.AddLine({Part::Fixed("漢字漢字"),
                   Part::Bar(50,
                             [&](io::Writer& w, const FillStats& st) {
                                 seenAvailable = st.AvailableWidth;
                                 w.Write(std::string(std::max(std::min(st.AvailableWidth, st.RequestedWidth), 0), '#'));
                                 return Error();
                             }),
                   Part::Fixed("ab")});
        d.Close();
    }
    // 8 columns of text, 2 of "ab" and the two blanks between the parts.
    EXPECT_EQ(seenAvailable.load(), 30 - 8 - 2 - 2);
    EXPECT_TRUE(out.Text().ends_with("漢字漢字 " + std::string(18, '#') + " ab\n")) << out.Text();
}

TEST(Display, WidthFollowsTheTerminal) {
    PseudoTerminal pty(30);
    Display d(pty.Writer(), {std::chrono::milliseconds(20), {}});
    d.AddLine({Part::Fixed(std::string(50, 'x'))});
    Screen screen;
    ASSERT_TRUE(
        pty.WaitFor([](const Screen& s) { return s.size() == 1 && s[0] == std::string(29, 'x') + "…"; }, &screen))
        << Dump(screen);
    d.Close();
    // On an output that is no terminal the width falls back to 80 columns.
    io::StringWriter sw;
    {
        Display d2(sw, {std::chrono::milliseconds(10), {}});
        d2.AddLine({Part::Fixed(std::string(100, 'y'))});
        d2.Close();
    }
    EXPECT_NE(sw.Text().find(std::string(79, 'y') + "…\n"), std::string::npos);
}

TEST(Display, AreaTallerThanTheTerminalKeepsItsFirstLinesAndItsLast) {
    // Twelve lines below two lines of log text. The area leaves one row for
    // the last log line and one for the cursor below it.
    struct Case {
        int rows;
        Screen area;
    };
    const Case cases[] = {
        {14, Numbered(1, 12)},
        {13, Join(Numbered(1, 9), {"… and 2 more lines", "line 12"})},
        {8, Join(Numbered(1, 4), {"… and 7 more lines", "line 12"})},
        {4, {"… and 11 more lines", "line 12"}},
        {3, {"line 12"}},
        {2, {}},
        {1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        PseudoTerminal pty(120, c.rows);
        std::atomic<int> redraws{0};
        Display d(pty.Writer(), {10ms, [&] {
                                     ++redraws;
                                     return TerminalSize{120, c.rows};
                                 }});
        AddNumberedLines(d, 12);
        EXPECT_FALSE(d.Write("log one\nlog two\n").err);

        // Scrollback and screen hold the log text and one copy of the area;
        // the screen ends in the last log line and the area.
        const Screen want = Join({"log one", "log two"}, c.area);
        Replayed seen;
        auto shows = [&](const Screen& all) {
            seen = pty.Replay();
            return seen.lines == all && seen.Screen() == LastRows(all, c.rows - 1);
        };
        ASSERT_TRUE(WaitUntil([&] { return shows(want); }, Scaled(5s), 10ms)) << seen.Dump();

        // Many redraws later still one copy: each moved up over the rows the
        // one before it drew, and nothing had scrolled out of reach.
        const int before = redraws;
        ASSERT_TRUE(WaitUntil([&] { return redraws >= before + 5; }, Scaled(5s)));
        d.Close();
        // Written after the last frame: once it shows, every frame has been read.
        pty.Writer().Write("after\n");
        EXPECT_TRUE(WaitUntil([&] { return shows(Join(want, {"after"})); }, Scaled(5s), 10ms)) << seen.Dump();
    }
}

TEST(Display, RowsFollowTheTerminalWhenItIsResized) {
    PseudoTerminal pty(120, 8);
    Display d(pty.Writer(), {10ms, {}});
    AddNumberedLines(d, 12);
    d.Write("log\n");
    const Screen cut = Join(Numbered(1, 4), {"… and 7 more lines", "line 12"});
    Replayed seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = pty.Replay();
            return seen.lines == Join({"log"}, cut);
        },
        Scaled(5s), 10ms))
        << seen.Dump();

    // Taller: every line, and the cut frames before left nothing behind.
    pty.SetSize(120, 20);
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = pty.Replay();
            return seen.lines == Join({"log"}, Numbered(1, 12));
        },
        Scaled(5s), 10ms))
        << seen.Dump();

    // Shorter again: cut anew. A terminal that shrinks pushes the top of the
    // area on it into the scrollback, out of the display's reach, so only
    // the screen is looked at here.
    pty.SetSize(120, 8);
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = pty.Replay();
            return LastRows(seen.Screen(), 6) == cut && seen.Screen().size() <= 7;
        },
        Scaled(5s), 10ms))
        << seen.Dump();
    d.Close();
}

TEST(Display, OutputWithoutKnownRowsGetsEveryLine) {
    io::StringWriter sw;
    {
        Display d(sw, {10ms, {}});
        AddNumberedLines(d, 70);
        d.Close();
    }
    std::string lastFrame;
    for (const auto& l : Numbered(1, 70)) lastFrame += l + "\n";
    EXPECT_TRUE(sw.Text().ends_with(lastFrame)) << sw.Text();
}

}  // namespace
}  // namespace platform::term
