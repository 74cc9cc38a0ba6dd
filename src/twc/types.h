// The data the Tidewell interface describes: resources with their fields, the
// schema, offered schema versions, and one parsed stream record.
//
// Every text the server sends here is OutsideText: formatted into a
// message it shows in its harmless form; SQL, request paths, the type
// mapping, comparisons and the database take its bytes explicitly (Raw),
// exactly as the server sent them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/json/tokenizer.h"
#include "platform/outside_text.h"
#include "platform/value.h"

namespace twc {

// A resource field: column name and member name in stream records, and the
// data type name as the server sends it.
struct Field {
    platform::OutsideText Name;
    platform::OutsideText Type;
};

// A capability name of a resource ("date", "cursor").
using Capability = platform::OutsideText;

// One table the server offers.
struct Resource {
    platform::OutsideText Version;
    platform::OutsideText Table;
    std::vector<Capability> Capabilities;
    std::vector<Field> Fields;
    std::vector<platform::OutsideText> KeyFields;

    // Exact, case-sensitive membership tests.
    bool Supports(std::string_view capability) const {
        for (const auto& c : Capabilities) {
            if (c.Raw() == capability) return true;
        }
        return false;
    }
    bool IsKeyField(std::string_view name) const {
        for (const auto& k : KeyFields) {
            if (k.Raw() == name) return true;
        }
        return false;
    }
};

// The schema answer: resources in the server's order, and the schema version
// taken from the first resource that carries one.
struct Schema {
    std::vector<Resource> Resources;
    platform::OutsideText Version;
};

// One offered schema version, its release date kept as received.
struct SchemaVersion {
    platform::OutsideText Version;
    platform::OutsideText ReleasedAt;
};

// The server's answer to /version.
struct ServerVersion {
    platform::OutsideText Version;
};

// Decoding of the server's JSON answers: the next value of the tokenizer
// into the record. Member names are matched without regard to case, unknown
// members are skipped, an absent or null member leaves the field as it was,
// of duplicate members the last counts; a member of the wrong JSON type is an
// error. Decoding into a record that already holds values overwrites only the
// members the document carries.
platform::Error DecodeJSON(platform::json::Tokenizer& t, Field& out);
platform::Error DecodeJSON(platform::json::Tokenizer& t, Resource& out);

// The count bounds of a schema answer's shape (platform/body_bounds.h) and
// how much of them the resources decoded so far have taken. Each resource,
// field, capability and key is counted before it is decoded, so that an
// answer past a bound fails at the first element beyond it, having kept
// nothing more. One shape serves one answer, on one thread.
class SchemaShape {
public:
    // The next resource of the answer, before it is decoded: the error that
    // names the bound of resources or of elements when it would pass one.
    platform::Error BeginResource();
    // One more element of the current resource, decoded or not.
    platform::Error TakeElement();
    // The current resource's number, from 1.
    size_t Resource() const { return resources_; }

private:
    friend platform::Error DecodeJSON(platform::json::Tokenizer& t, twc::Resource& out, SchemaShape& shape);

    size_t resources_ = 0;
    size_t elements_ = 0;
    // The fields of the resource being decoded. The list grows by doubling
    // and serves every resource of the answer in turn; each resource keeps
    // a copy of its own size, so that the doubling's slack and the lists it
    // leaves behind are paid once per answer, not once per resource.
    std::vector<Field> fields_;
};

// A resource of a schema answer as above, with its lists and the schema's
// elements within the bounds that shape keeps. The one-argument form decodes
// one resource on its own, as the first of a schema.
platform::Error DecodeJSON(platform::json::Tokenizer& t, Resource& out, SchemaShape& shape);
platform::Error DecodeJSON(platform::json::Tokenizer& t, SchemaVersion& out);
platform::Error DecodeJSON(platform::json::Tokenizer& t, ServerVersion& out);

// One parsed stream record.
struct Object {
    // One value per field in field order; an absent or null member gives the
    // empty value, a member that failed conversion gives none (so later
    // values move forward and the list is shorter than the fields).
    std::vector<platform::Value> Values;
    // One conversion error per failed member, in field order.
    std::vector<platform::Error> Errors;
    // Members longer than 255 bytes that the "string" type cut.
    int WarningCount = 0;
    // Decoded input bytes this record took, white space before it included.
    int64_t DecodedBytes = 0;
};

}  // namespace twc
