#include "platform/term/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/term/pty_test_support.h"

namespace platform::term {
namespace {

using testing::PseudoTerminal;
using Screen = std::vector<std::string>;

std::string Dump(const Screen& s) {
    std::string out;
    for (auto& l : s) out += "|" + l + "|\n";
    return out;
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

TEST(CutToWidth, CutsByCodePointAndEndsInEllipsis) {
    struct Case {
        const char* in;
        int width;
        const char* want;
    };
    Case cases[] = {
        {"abcdef", 10, "abcdef"}, {"abcdef", 6, "abcdef"}, {"abcdef", 5, "abcd…"},
        {"abcdef", 1, "…"},       {"abcdef", 0, ""},       {"", 3, ""},
        {"äöüßé", 4, "äöü…"},     {"äöüßé", 5, "äöüßé"},
    };
    for (const auto& c : cases) EXPECT_EQ(CutToWidth(c.in, c.width), c.want) << c.in << " " << c.width;
    EXPECT_EQ(TextWidth("a…b"), 3);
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

}  // namespace
}  // namespace platform::term
