// The process-wide line logger. Every line starts with the local date and
// time ("2006/01/02 15:04:05 ") and ends with exactly one line end. Lines go
// to standard error until SetOutput switches the destination; lines never
// interleave and reach their destination in the order they were logged.
//
// Delivery is direct by default: each line is one Write call, made before
// Print returns. A destination set up as batched instead receives the lines
// from a writer thread, many lines to one Write call: the thread takes a
// line about kBatchWindow after it was logged, sooner when much is waiting,
// so that a burst of lines costs a few writes in all rather than one each.
// Flush hands over everything logged so far; the program's exit roads call
// it before they end the process, and a normal exit does it by itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/text.h"
#include "platform/time.h"

namespace platform::log {

enum class Delivery {
    Direct,   // one Write per line, before Print returns
    Batched,  // lines gathered and written by the logger's writer thread
};

// How long a batched line may wait before it is handed over.
inline constexpr std::chrono::milliseconds kBatchWindow{50};

// Switches the destination; nullptr means standard error again. Lines logged
// before the switch are handed to the old destination before SetOutput
// returns. The writer must outlive its use by the logger.
void SetOutput(io::Writer* w, Delivery delivery = Delivery::Direct);
// The destination lines go to now (standard error unless SetOutput set
// another).
io::Writer& Output();

// Writes one line (a line end is added unless the text ends in one). Line
// ends and tabs of the text are kept; every other control or format
// character becomes a blank (AppendHarmless), so that no text that reaches
// a line can drive the terminal.
void Print(std::string_view text);
// Print for a line whose escape sequences are the program's own (a link for
// the terminal): written as it is. Every outside text in it must have been
// made harmless already (OneLineText), since no guard follows.
void PrintVerbatim(std::string_view text);

// Writes one line to w instead of the destination, in order with the lines
// of Print and delivered the same way. w must outlive the next Flush.
void PrintTo(io::Writer& w, std::string_view text);

template <class... Args>
void Printf(FormatString<Args...> format, Args&&... args) {
    Print(Sprintf(format, std::forward<Args>(args)...));
}

// Hands every line logged before the call to its writer and returns when
// they have been written. Safe from any thread; does nothing for direct
// delivery.
void Flush();

// The one way out of the process that skips destructors and exit handlers:
// hands every line logged so far to its writer (Flush), flushes C stdio,
// writes lastWords, if any, to standard error in one write (made harmless
// like a line), and ends the process with status at once.
[[noreturn]] void FlushAndExit(int status, std::string_view lastWords = {});

// The prefix of a line logged at the given time.
std::string Prefix(const Time& t);

}  // namespace platform::log
