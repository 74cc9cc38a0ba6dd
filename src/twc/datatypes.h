// The data types of resource fields: each turns a record member's text into
// a typed value.
//
// The eight types are registered under their own names once, at first use,
// and only read afterwards, so any number of threads may use them at once.
#pragma once

#include <string_view>

#include "platform/errors.h"
#include "platform/time.h"
#include "platform/value.h"

namespace twc {

// Texts of the "string" type are cut to at most this many bytes.
inline constexpr size_t kStringLimit = 255;

class DataType {
public:
    virtual ~DataType() = default;
    // The name the type is registered under.
    virtual std::string_view Type() const = 0;
    // The value of a member's text, into out; or an error, with out left in
    // some valid state. zone, when not null, is the zone that instants are
    // expressed in. Storage already in out (a text's buffer) is reused.
    virtual platform::Error convert(std::string_view text, const platform::Zone* zone,
                                    platform::Value& out) const = 0;
};

// The registered type of exactly that name (case matters); the "string" type
// for any other name, the empty name included.
const DataType& DataTypeFor(std::string_view name);

// "boolean": true only for exactly "true"; never fails.
class booleanType : public DataType {
public:
    std::string_view Type() const override { return "boolean"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "datetime": 2006-01-02 (midnight UTC), 2006-01-02T15:04:05.000-07:00 or
// 2006-01-02T15:04:05.000-07:00:00; moved into zone when one is given.
class dateTimeType : public DataType {
public:
    std::string_view Type() const override { return "datetime"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "time": 15:04:05, as that clock time on January 1 of year 0, UTC.
class timeType : public DataType {
public:
    std::string_view Type() const override { return "time"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "double": decimal or hexadecimal floating point, Inf, Infinity and NaN.
class doubleType : public DataType {
public:
    std::string_view Type() const override { return "double"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "integer": a 32-bit signed base-10 integer.
class integerType : public DataType {
public:
    std::string_view Type() const override { return "integer"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "long": a 64-bit signed base-10 integer.
class longType : public DataType {
public:
    std::string_view Type() const override { return "long"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "string": the text, cut to kStringLimit bytes at a character boundary.
class stringType : public DataType {
public:
    std::string_view Type() const override { return "string"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// "text": the text unchanged, whatever its length.
class textType : public DataType {
public:
    std::string_view Type() const override { return "text"; }
    platform::Error convert(std::string_view text, const platform::Zone* zone, platform::Value& out) const override;
};

// The number of bytes of text that the "string" type keeps.
size_t truncatedLength(std::string_view text);

// Reads a 64-bit float the way the "double" type does; exposed for tests.
platform::Result<double> parseDouble(std::string_view text);

}  // namespace twc
