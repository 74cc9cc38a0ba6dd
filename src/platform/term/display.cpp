#include "platform/term/display.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/text.h"

namespace platform::term {

const Error ErrDisplayClosed = New("status display closed");

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool IsTerminal(const io::Writer& w) {
    auto* fw = dynamic_cast<const io::FdWriter*>(&w);
    return fw != nullptr && IsTerminal(fw->Fd());
}

TerminalSize SizeOfTerminal(int fd) {
    struct winsize ws {};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
}

int TerminalWidth(int fd) { return SizeOfTerminal(fd).Columns; }

Part Part::Text(std::function<std::string()> text) {
    Part p;
    p.text_ = std::move(text);
    return p;
}

Part Part::Fixed(std::string text) {
    return Text([text = std::move(text)] { return text; });
}

Part Part::Bar(int requestedWidth, BarFiller fill) {
    Part p;
    p.fill_ = std::move(fill);
    p.requestedWidth_ = requestedWidth;
    return p;
}

Display::Display(io::Writer& out, Options options) : out_(out), options_(std::move(options)) {
    if (!options_.Size) {
        int fd = -1;
        if (auto* fw = dynamic_cast<io::FdWriter*>(&out_)) fd = fw->Fd();
        options_.Size = [fd] {
            TerminalSize size = SizeOfTerminal(fd);
            if (size.Columns <= 0) size.Columns = 80;
            return size;
        };
    }
    if (options_.RefreshInterval <= std::chrono::milliseconds::zero()) {
        options_.RefreshInterval = std::chrono::milliseconds(150);
    }
    thread_ = std::thread([this] { run(); });
}

Display::~Display() { Close(); }

Display::LineID Display::AddLine(std::vector<Part> parts) {
    MutexLock lock(&mu_);
    LineID id = ++nextID_;
    lines_.push_back(std::make_shared<const Line>(Line{id, std::move(parts)}));
    return id;
}

void Display::RemoveLine(LineID id) {
    MutexLock lock(&mu_);
    std::erase_if(lines_, [id](const auto& l) { return l->id == id; });
}

io::IOResult Display::Write(std::string_view text) {
    MutexLock lock(&mu_);
    if (ended_) return {0, ErrDisplayClosed};
    pending_.append(text);
    return {text.size(), Error()};
}

void Display::Close() {
    MutexLock closeLock(&closeMu_);
    {
        MutexLock lock(&mu_);
        closing_ = true;
    }
    wake_.NotifyAll();
    if (thread_.joinable()) thread_.join();
}

void Display::run() {
    for (;;) {
        bool last;
        {
            MutexLock lock(&mu_);
            wake_.WaitFor(mu_, options_.RefreshInterval, [this]() REQUIRES(mu_) { return closing_; });
            last = closing_;
        }
        drawFrame(last);
        if (last) return;
    }
}

std::string Display::renderLine(const Line& line, int width) const {
    // Texts first: the bar gets what they leave over.
    std::vector<std::string> texts(line.parts.size());
    int used = line.parts.empty() ? 0 : static_cast<int>(line.parts.size()) - 1;
    for (size_t i = 0; i < line.parts.size(); ++i) {
        const Part& p = line.parts[i];
        if (p.fill_) continue;
        texts[i] = p.text_ ? p.text_() : std::string();
        used += TextWidth(texts[i]);
    }
    for (size_t i = 0; i < line.parts.size(); ++i) {
        const Part& p = line.parts[i];
        if (!p.fill_) continue;
        io::StringWriter w;
        Error err = p.fill_(w, FillStats{width - used, p.requestedWidth_});
        if (!err) texts[i] = w.Text();
    }
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ' ';
        out += texts[i];
    }
    return CutToWidth(out, width);
}

namespace {

// Rows of the terminal the area may take. One row stays free for the last
// line of the text above, so that what was just logged is not pushed off
// the screen, and one for the cursor below the last line. The whole area
// then stays on the screen, where the next redraw can move back to its first
// row: a frame reaching into the scrollback would be left there.
int roomForArea(int terminalRows) {
    if (terminalRows <= 0) return std::numeric_limits<int>::max();
    return std::max(terminalRows - 2, 0);
}

}  // namespace

std::vector<std::string> Display::renderLines(const std::vector<std::shared_ptr<const Line>>& lines,
                                              TerminalSize size) const {
    const int width = size.Columns;
    const size_t room = static_cast<size_t>(roomForArea(size.Rows));
    std::vector<std::string> rows;
    if (lines.size() <= room) {
        for (const auto& l : lines) rows.push_back(renderLine(*l, width));
        return rows;
    }
    // The last line is kept before all others, as an area tends to end in
    // its summary; then the first lines, with the count of the others in
    // their place. Only the lines shown are computed.
    if (room >= 2) {
        for (size_t i = 0; i < room - 2; ++i) rows.push_back(renderLine(*lines[i], width));
        // The count takes a row itself, so at least two lines are left out.
        const size_t leftOut = lines.size() - (room - 1);
        rows.push_back(CutToWidth(Sprintf("… and %d more lines", leftOut), width));
    }
    if (room >= 1) rows.push_back(renderLine(*lines.back(), width));
    return rows;
}

void Display::drawFrame(bool last) {
    std::vector<std::shared_ptr<const Line>> lines;
    {
        MutexLock lock(&mu_);
        lines = lines_;
    }
    // The texts are computed without the lock: they take locks of their own.
    const TerminalSize size = options_.Size();
    const std::vector<std::string> rows = renderLines(lines, size);

    std::string frame;
    if (drawnRows_ > 0) {
        // Back to the first row of the previous frame, and clear it all.
        frame += "\r\x1b[" + std::to_string(drawnRows_) + "A";
    }
    frame += "\x1b[J";
    {
        MutexLock lock(&mu_);
        frame += pending_;
        if (!pending_.empty() && pending_.back() != '\n') frame += '\n';
        pending_.clear();
        if (last) ended_ = true;
    }
    for (const auto& r : rows) {
        frame += r;
        frame += '\n';
    }
    if (drawnRows_ == 0 && rows.empty() && frame == "\x1b[J") return;
    out_.Write(frame);
    // A cut line takes one row; should one still wrap, the next redraw must
    // move up over its every row, or its first ones would stay behind.
    drawnRows_ = 0;
    for (const auto& r : rows) drawnRows_ += RowsTaken(r, size.Columns);
}

}  // namespace platform::term
