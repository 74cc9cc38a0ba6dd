// The value of one column of one row, as a record holds it and as the
// database layer binds it.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/time.h"

namespace platform {

// Empty (SQL NULL), boolean, instant with its zone, double, 32-bit integer,
// 64-bit integer or text.
using Value = std::variant<std::monostate, bool, Time, double, int32_t, int64_t, std::string>;

// What a Value holds, by name, for the switches that bind or convert one:
// a switch over KindOf stays right whatever the order of Value's types.
enum class ValueKind : uint8_t { Empty, Bool, Time, Double, Int32, Int64, Text };

namespace valuekind {
template <ValueKind K>
using typeOf = std::variant_alternative_t<static_cast<size_t>(K), Value>;
static_assert(std::is_same_v<typeOf<ValueKind::Empty>, std::monostate>);
static_assert(std::is_same_v<typeOf<ValueKind::Bool>, bool>);
static_assert(std::is_same_v<typeOf<ValueKind::Time>, Time>);
static_assert(std::is_same_v<typeOf<ValueKind::Double>, double>);
static_assert(std::is_same_v<typeOf<ValueKind::Int32>, int32_t>);
static_assert(std::is_same_v<typeOf<ValueKind::Int64>, int64_t>);
static_assert(std::is_same_v<typeOf<ValueKind::Text>, std::string>);
static_assert(std::variant_size_v<Value> == 7);
}  // namespace valuekind

// The asserts above tie each kind to its type, so the index is the kind.
inline ValueKind KindOf(const Value& v) { return static_cast<ValueKind>(v.index()); }

// The plain (%v) text: integers in decimal, doubles in the shortest form,
// true/false, "<nil>" for the empty value, instants as Time::String().
std::string FormatValue(const Value& v);

}  // namespace platform
