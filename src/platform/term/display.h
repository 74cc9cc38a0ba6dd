// A terminal status display: a few lines kept at the bottom of an output and
// redrawn in place, with other text printed above them.
//
// The display owns one redraw thread. Every redraw period it computes the text
// of every line anew (by calling the parts' functions), prints the text handed
// to Write since the last redraw above the lines, and draws the lines again in
// place of the previous frame. Widths are counted in the terminal's columns
// (text_width.h): a line wider than the terminal is cut to the terminal's
// width and ends in "…", and the next redraw moves up over every row the
// previous frame took. The lines take at most the terminal's rows less two:
// one row stays for the last line of the text above them and one for the
// cursor below, so that the whole frame stays on the screen where the next
// redraw can reach it. When the lines do not fit, the first ones and the last
// one are drawn, with one line "… and <n> more lines" in place of the others;
// with room for one line only the last is drawn, and a terminal of 1 or 2
// rows shows none. Size is read anew at every redraw, so a resized terminal
// is followed from the next redraw on. Close draws one last frame and ends
// the thread; text written after that is refused.
//
// Thread-safety: every member may be called from any thread. The parts'
// functions run on the redraw thread, without any lock of the display held;
// they must not call back into the display. Whatever they refer to must
// outlive the display's Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/mutex.h"
#include "platform/term/text_width.h"

namespace platform::term {

// Whether the descriptor is a terminal.
bool IsTerminal(int fd);
// Whether the writer writes to a terminal: an io::FdWriter on a terminal
// descriptor. Any other writer is not a terminal.
bool IsTerminal(const io::Writer& w);
// A terminal's size; 0 where it is unknown.
struct TerminalSize {
    int Columns = 0;
    int Rows = 0;
};
// The terminal's size; all 0 when the descriptor is no terminal or reports
// no size.
TerminalSize SizeOfTerminal(int fd);
// The terminal's width in columns; 0 when the descriptor is no terminal or
// reports no size.
int TerminalWidth(int fd);

// What a bar part is told when it is drawn.
struct FillStats {
    // The terminal width less the columns of the line's other parts and the
    // blanks between the parts; may be 0 or negative.
    int AvailableWidth = 0;
    // The width the bar asked for when it was added.
    int RequestedWidth = 0;
};

// Draws a bar part into the writer. An error leaves the part empty.
using BarFiller = std::function<Error(io::Writer&, const FillStats&)>;

// One part of a line; a line's parts are joined by one blank each.
class Part {
public:
    // A text computed anew at every redraw.
    static Part Text(std::function<std::string()> text);
    // A text that never changes.
    static Part Fixed(std::string text);
    // A bar drawn by fill, which is asked for requestedWidth columns.
    static Part Bar(int requestedWidth, BarFiller fill);

private:
    friend class Display;
    std::function<std::string()> text_;
    BarFiller fill_;
    int requestedWidth_ = 0;
};

// The error of a Write after the display has ended.
extern const Error ErrDisplayClosed;

class Display {
public:
    using LineID = int64_t;

    struct Options {
        std::chrono::milliseconds RefreshInterval{150};
        // The terminal size at a redraw; when unset, the size of the
        // output's terminal, with a width of 80 when that is unknown. Rows
        // of 0 or less are unknown: every line is drawn.
        std::function<TerminalSize()> Size;
    };

    // Starts the redraw thread on out, which must outlive the display.
    Display(io::Writer& out, Options options);
    ~Display();  // Close()

    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Adds a line below the existing ones; it is drawn from the next redraw on.
    LineID AddLine(std::vector<Part> parts);
    // Removes a line; the lines below it move up at the next redraw. An
    // unknown or already removed line is ignored.
    void RemoveLine(LineID id);

    // Hands text to the display, which prints it above its lines at the next
    // redraw. Returns once the display has taken the text; after the display
    // has ended, returns ErrDisplayClosed at once.
    io::IOResult Write(std::string_view text);

    // Draws the last frame (the lines still present and the text written so
    // far), ends the redraw thread and waits for it. Later calls do nothing.
    void Close();

private:
    struct Line {
        LineID id;
        std::vector<Part> parts;
    };

    void run();
    // Builds and writes one frame; returns after the write.
    void drawFrame(bool last);
    // The rows of the frame: the lines fitted to the terminal's width and rows.
    std::vector<std::string> renderLines(const std::vector<std::shared_ptr<const Line>>& lines,
                                         TerminalSize size) const;
    std::string renderLine(const Line& line, int width) const;

    io::Writer& out_;
    Options options_;

    Mutex mu_;
    CondVar wake_;
    std::vector<std::shared_ptr<const Line>> lines_ GUARDED_BY(mu_);
    LineID nextID_ GUARDED_BY(mu_) = 0;
    std::string pending_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;
    bool ended_ GUARDED_BY(mu_) = false;

    // Only the redraw thread touches this: rows of the frame on screen.
    int drawnRows_ = 0;

    Mutex closeMu_;  // serialises Close and the join
    std::thread thread_ GUARDED_BY(closeMu_);
};

}  // namespace platform::term
