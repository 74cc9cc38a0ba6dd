// Helpers for decoding JSON documents of the server into records: a stream
// of values read one after another, and members matched without regard to
// case.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/io.h"

namespace twc {

using json = nlohmann::ordered_json;

// The error for a failed parse.
platform::Error jsonError(const nlohmann::json::exception& e);

// Reads JSON values one after another from r until its end, handing each to
// fn; stops at the first error of r, of the parse or of fn. An empty input
// (or white space only) gives no value and no error.
platform::Error decodeJSONValues(platform::io::Reader& r, const std::function<platform::Error(const json&)>& fn);

// Calls fn(lower-cased name, value) for every member of an object, in
// document order; a null document gives no members. Anything else than an
// object or null is an error naming the target type.
platform::Error forEachMember(const json& doc, std::string_view target,
                              const std::function<platform::Error(const std::string&, const json&)>& fn);

// Member decoders: null leaves out unchanged; a value of another type is an
// error naming the member.
platform::Error decodeString(const json& v, std::string_view member, std::string& out);
platform::Error decodeOptString(const json& v, std::string_view member, std::optional<std::string>& out);
platform::Error decodeOptBool(const json& v, std::string_view member, std::optional<bool>& out);
platform::Error decodeStringList(const json& v, std::string_view member, std::vector<std::string>& out);

}  // namespace twc
