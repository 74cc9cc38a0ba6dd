// Fixed-width pieces of time renderings, written straight into a caller's
// buffer. Instants are turned into text for every bound value and every log
// line, so these avoid the general formatter: each piece writes its digits
// and returns the end of what it wrote. The results are byte for byte those
// of the printf forms named beside each piece.
//
// The caller's buffer must hold the widest piece it asks for; a date of any
// int year and a full clock with fraction and offset fit in 48 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/time.h"

namespace platform::timetext {

// Room for a date, a blank, a clock, a fraction and an offset.
inline constexpr size_t kMaxStamp = 64;

// "%02d": two digits for 0..99; other values as %02d would write them.
char* Put2(char* p, int v);
// "%04d": at least four digits, a minus sign counted in the width.
char* Put4(char* p, int v);
// "%04d-%02d-%02d" of year, month and day.
char* Date(char* p, const Civil& c);
// "%02d:%02d:%02d" of hour, minute and second.
char* Clock(char* p, const Civil& c);
// "." and the nanoseconds as nine digits without their trailing zeros;
// nothing for 0.
char* Fraction(char* p, int32_t nanos);
// The sign and the hours and minutes of an offset east of UTC, as
// "%c%02d:%02d" (colon) or "%c%02d%02d"; seconds of the offset are dropped.
char* Offset(char* p, int offsetSeconds, bool colon);

}  // namespace platform::timetext
