// Test-only: a real pseudo-terminal whose output is read back and replayed on
// a small screen model, so that tests can look at what a user would see.
// Included by test files only; nothing of the product uses it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/mutex.h"
#include "platform/utf8.h"

namespace platform::term::testing {

// Terminal output as replayed: the scrollback followed by the screen.
struct Replayed {
    // Every row, top to bottom, without the empty rows at the bottom (where
    // the cursor waits).
    std::vector<std::string> lines;
    // Index in lines of the screen's top row; rows above it have scrolled
    // into the scrollback, where the cursor cannot reach them.
    size_t screenTop = 0;

    // The rows of lines on the screen.
    std::vector<std::string> Screen() const {
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(screenTop, lines.size())), lines.end()};
    }

    // Every row between bars, with a mark where the screen begins: for the
    // message of a failed test.
    std::string Dump() const {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == screenTop) out += "-- screen --\n";
            out += "|" + lines[i] + "|\n";
        }
        return out;
    }
};

// Replays terminal output: printable text, "\r", "\n", cursor up (ESC [ n A),
// erase below (ESC [ J) and erase line end (ESC [ K); other escape sequences
// are skipped. A character takes the cells that the terminal's width table
// (utf8proc's, code point by code point) gives it: a wide one two, a
// combining or zero-width one none, as it is drawn into the cell before it;
// an invalid byte takes one. A line wraps when a character comes that no
// longer fits in the row, a wide one in the last column included, which
// stays blank. A line feed on the bottom row of a screen of height rows
// scrolls its top row into the scrollback, and the cursor moves up no
// further than the screen's top row, as on a real terminal; a height of 0 or
// less is a screen without limit.
inline Replayed ReplayTerminal(const std::string& out, int width, int height) {
    // A wide character's second cell holds the empty text.
    std::vector<std::vector<std::string>> rows(1);
    size_t row = 0, col = 0, top = 0;
    auto ensureRow = [&] {
        while (rows.size() <= row) rows.emplace_back();
    };
    auto eraseFrom = [&](size_t c) {
        if (rows[row].size() > c) rows[row].resize(c);
    };
    auto lineFeed = [&] {
        if (height > 0 && row + 1 >= top + static_cast<size_t>(height)) ++top;
        ++row;
        ensureRow();
    };
    for (size_t i = 0; i < out.size();) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '\r') {
            col = 0;
            ++i;
        } else if (c == '\n') {
            lineFeed();
            ++i;
        } else if (c == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
            size_t j = i + 2;
            int n = 0;
            bool hasN = false;
            while (j < out.size() && out[j] >= '0' && out[j] <= '9') {
                n = n * 10 + (out[j] - '0');
                hasN = true;
                ++j;
            }
            while (j < out.size() && (out[j] == ';' || out[j] == '?' || (out[j] >= '0' && out[j] <= '9'))) ++j;
            if (j >= out.size()) break;
            char f = out[j];
            if (f == 'A') {
                size_t up = hasN ? static_cast<size_t>(n) : 1;
                row = up > row - top ? top : row - up;
            } else if (f == 'J') {
                eraseFrom(col);
                rows.resize(row + 1);
            } else if (f == 'K') {
                eraseFrom(col);
            }
            i = j + 1;
        } else if (c == 0x1b) {
            i += 2;
        } else if (c < 0x20) {
            ++i;
        } else {
            auto [rune, len] = DecodeRune(std::string_view(out).substr(i));
            const std::string ch = out.substr(i, len);
            i += len;
            const size_t cells =
                static_cast<size_t>(std::max(utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune)), 0));
            if (cells == 0) {
                auto& r = rows[row];
                size_t base = std::min(col, r.size());
                if (base > 0 && r[base - 1].empty()) --base;
                if (base > 0) r[base - 1] += ch;
                continue;
            }
            // The wrap waits for a character that no longer fits.
            if (col > 0 && col + cells > static_cast<size_t>(width)) {
                lineFeed();
                col = 0;
            }
            auto& r = rows[row];
            if (r.size() < col + cells) r.resize(col + cells, " ");
            // What is left of a wide character half overwritten is blank.
            if (col > 0 && col < r.size() && r[col].empty()) r[col - 1] = " ";
            if (col + cells < r.size() && r[col + cells].empty()) r[col + cells] = " ";
            r[col] = ch;
            for (size_t k = 1; k < cells; ++k) r[col + k].clear();
            col += cells;
        }
    }
    Replayed replayed;
    replayed.screenTop = top;
    auto& lines = replayed.lines;
    for (auto& r : rows) {
        std::string s;
        for (auto& cell : r) s += cell;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        lines.push_back(s);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return replayed;
}

// The scrollback and the screen of a screen without height limit.
inline std::vector<std::string> ReplayScreen(const std::string& out, int width) {
    return ReplayTerminal(out, width, 0).lines;
}

class PseudoTerminal {
public:
    explicit PseudoTerminal(int cols, int rows = 60) : cols_(cols), rows_(rows) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        const char* name = ::ptsname(master_);
        slave_ = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
        SetSize(cols, rows);
        writer_ = std::make_unique<io::FdWriter>(slave_);
        reader_ = std::thread([this] { readLoop(); });
    }

    ~PseudoTerminal() {
        stop_ = true;
        reader_.join();
        ::close(slave_);
        ::close(master_);
    }

    int SlaveFd() const { return slave_; }
    io::FdWriter& Writer() { return *writer_; }

    void SetSize(int cols, int rows = 60) {
        cols_ = cols;
        rows_ = rows;
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }

    std::string Raw() {
        MutexLock lock(&mu_);
        return raw_;
    }

    // What was written, replayed at the terminal's present size.
    Replayed Replay() { return ReplayTerminal(Raw(), cols_, rows_); }
    // The scrollback and the screen.
    std::vector<std::string> Screen() { return Replay().lines; }

    // Polls the screen until pred holds, for at most the timeout; returns
    // the last screen seen and whether pred held.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::vector<std::string>* last = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto screen = Screen();
            bool ok = pred(screen);
            if (last) *last = screen;
            if (ok) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void readLoop() {
        char buf[4096];
        while (!stop_) {
            struct pollfd p {
                master_, POLLIN, 0
            };
            int r = ::poll(&p, 1, 20);
            if (r <= 0) continue;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            MutexLock lock(&mu_);
            raw_.append(buf, static_cast<size_t>(n));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    int cols_;
    int rows_;
    std::unique_ptr<io::FdWriter> writer_;
    std::atomic<bool> stop_{false};
    Mutex mu_;
    std::string raw_ GUARDED_BY(mu_);
    std::thread reader_;
};

}  // namespace platform::term::testing
