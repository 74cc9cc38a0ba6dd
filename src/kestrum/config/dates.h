// Configured dates: calendar days held as the instant 00:00 UTC of the day.
//
// A date setting is one of
//   "today", "yesterday"              the machine's current day, or the one before
//   2024-05-01                        a plain date
//   2024-05-01T10:00:00+02:00         an RFC 3339 date-time (its own date counts)
//   now-1d, now/y-1y, 2024-02-29||+1y a date expression (see parseDateExpression)
// The day of a relative value is the day in the zone of the current time
// given (the machine's own zone for parseDate). Every result is the instant
// 00:00 UTC of its calendar day and carries the zone UTC, so that writing it
// as year-month-day in the zone it carries gives that same day.
#pragma once

#include <string_view>

#include "platform/errors.h"
#include "platform/time.h"

namespace kestrum {

// parseDateAt with the machine's current time in the machine's zone.
platform::Result<platform::Time> parseDate(std::string_view text);

// Reads a date setting against the given current time and its zone.
platform::Result<platform::Time> parseDateAt(std::string_view text, const platform::Time& now);

// The instant 00:00 UTC of the calendar day that t has in its own zone,
// carrying t's zone.
platform::Time startOfDay(const platform::Time& t);

// Reads "2006-01-02T15:04:05[.999999999](Z|+07:00)". The result carries UTC
// for "Z", else the fixed offset written.
platform::Result<platform::Time> parseRFC3339(std::string_view text);

// Evaluates a date expression: an anchor followed by adjustments applied from
// left to right, written without blanks.
//   anchor      "now" (the current time), or an absolute date and "||":
//               2024 | 2024-05 | 2024-05-01 | 2024-05-01T10[:30[:15[.123]]][Z|+02:00]
//               | a count of five or more digits (milliseconds since 1970)
//   adjustment  ("+" | "-") [count] unit    moves (no count means 1)
//               "/" [1] unit                truncates
//   unit        y fy Q fQ M w b d h H m s   (b, business days, moves only)
// Calendar units move and truncate in the anchor's zone; the fiscal year
// begins on 1 January. Gives the evaluated time, not yet cut to its day.
platform::Result<platform::Time> parseDateExpression(std::string_view text, const platform::Time& now);

}  // namespace kestrum
