// The process-wide line logger. Every line starts with the local date and
// time ("2006/01/02 15:04:05 ") and ends with exactly one line end. Lines go
// to standard error until SetOutput switches the destination; each line
// reaches the destination in one Write call, and lines never interleave.
#pragma once

#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/text.h"
#include "platform/time.h"

namespace platform::log {

// Switches the destination; nullptr means standard error again. The writer
// must outlive its use by the logger.
void SetOutput(io::Writer* w);
// The destination lines go to now (standard error unless SetOutput set
// another).
io::Writer& Output();

// Writes one line (a line end is added unless the text ends in one).
void Print(std::string_view text);

template <class... Args>
void Printf(std::string_view format, Args&&... args) {
    Print(Sprintf(format, std::forward<Args>(args)...));
}

// The prefix of a line logged at the given time.
std::string Prefix(const Time& t);

}  // namespace platform::log
