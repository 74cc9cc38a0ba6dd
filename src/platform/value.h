// The value of one column of one row, as a record holds it and as the
// database layer binds it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/time.h"

namespace platform {

// Empty (SQL NULL), boolean, instant with its zone, double, 32-bit integer,
// 64-bit integer or text.
using Value = std::variant<std::monostate, bool, Time, double, int32_t, int64_t, std::string>;

// The plain (%v) text: integers in decimal, doubles in the shortest form,
// true/false, "<nil>" for the empty value, instants as Time::String().
std::string FormatValue(const Value& v);

}  // namespace platform
