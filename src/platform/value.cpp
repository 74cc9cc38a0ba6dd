/*
 * Turns a Value into its plain text by visiting whichever of the seven alternatives it holds.
 */
#include "platform/value.h"

#include "platform/text.h"

namespace platform {

std::string FormatValue(const Value& v) {
    // One overload per alternative: std::visit does not compile if one is missing. Text comes back
    // as is, unquoted.
    struct Visitor {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const Time& t) const { return t.String(); }
        std::string operator()(double d) const { return FormatFloat(d); }
        std::string operator()(int32_t i) const { return std::to_string(i); }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visitor{}, v);
}

}  // namespace platform
