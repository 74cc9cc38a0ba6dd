// The count bounds of a schema's shape, met by the decoder as it reads.
#include <gtest/gtest.h>

#include <string>

#include "platform/body_bounds.h"
#include "platform/json/document.h"
#include "twc/types.h"

using namespace platform;
using namespace twc;

namespace {

// A list of n copies of item.
std::string list(size_t n, const std::string& item) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
    return out + "]";
}

// Decodes one resource document as the next resource of shape.
Error decodeResource(const std::string& doc, Resource& out, SchemaShape& shape) {
    return json::DecodeDocument(doc, [&](json::Tokenizer& t) -> Error {
        if (Error e = shape.BeginResource()) return e;
        return DecodeJSON(t, out, shape);
    });
}

}  // namespace

// Each list of a resource holds up to its bound; one more is refused with
// the resource's number, the count and the bound, and is not kept.
TEST(SchemaShape, EachListOfAResourceUpToItsBound) {
    struct listCase {
        std::string member;
        std::string item;
        size_t bound;
        size_t (*size)(const Resource&);
    };
    const listCase cases[] = {
        {"structure", R"({"name":"f","type":"long"})", kSchemaResourceFields,
         [](const Resource& r) { return r.Fields.size(); }},
        {"structure", "{}", kSchemaResourceFields, [](const Resource& r) { return r.Fields.size(); }},
        {"capabilities", R"("date")", kSchemaResourceCapabilities,
         [](const Resource& r) { return r.Capabilities.size(); }},
        {"keys", R"("")", kSchemaResourceKeys, [](const Resource& r) { return r.KeyFields.size(); }},
    };
    for (const listCase& c : cases) {
        SCOPED_TRACE(c.member + " of " + c.item);
        SchemaShape shape;
        Resource first;
        ASSERT_FALSE(decodeResource(R"({"table":"a",")" + c.member + R"(":)" + list(c.bound, c.item) + "}", first,
                                    shape));
        EXPECT_EQ(c.size(first), c.bound);
        EXPECT_EQ(first.Table, "a");

        Resource second;
        Error over = decodeResource(R"({"table":"b",")" + c.member + R"(":)" + list(c.bound + 1, c.item) + "}",
                                    second, shape);
        EXPECT_EQ(over ? over.Message() : "no error", "schema resource 2 has more than " + std::to_string(c.bound) +
                                                          " " + (c.member == "structure" ? "fields" : c.member));
        EXPECT_EQ(c.size(second), 0u);
    }
}

// A list's elements are checked as they come: a list past its bound fails
// whatever follows its last element counted, even a malformed one.
TEST(SchemaShape, TheElementPastABoundIsNotRead) {
    SchemaShape shape;
    Resource r;
    Error e = decodeResource(R"({"table":"a","capabilities":)" +
                                 list(kSchemaResourceCapabilities, R"("x")").substr(0, 4 * kSchemaResourceCapabilities) +
                                 ",nonsense]}",
                             r, shape);
    EXPECT_EQ(e ? e.Message() : "no error", "schema resource 1 has more than 1024 capabilities");
}

// Resources and the elements of all lists count against the schema's
// total, whose bound no single resource reaches: exactly at it passes.
TEST(SchemaShape, TheSchemasElementsInAllUpToTheirBound) {
    // Each resource with its fields takes 32768 elements: 64 of them make
    // the bound, a field more or a resource more passes it.
    ASSERT_EQ(kSchemaElements % kSchemaResourceFields, 0u);
    const size_t resources = kSchemaElements / kSchemaResourceFields;
    const std::string full = R"({"table":"t","structure":)" + list(kSchemaResourceFields - 1, "{}") + "}";
    const std::string more = R"({"table":"t","structure":)" + list(kSchemaResourceFields, "{}") + "}";
    const std::string tooMany =
        "the /schema answer has more than " + std::to_string(kSchemaElements) +
        " resources, fields, capabilities and keys in all";
    struct tc {
        std::string name;
        std::string last;       // the last resource's document
        bool oneMore;           // a resource of no fields after it
        std::string want;       // the error, or empty
    };
    const tc cases[] = {
        {"at the bound", full, false, ""},
        {"a field more", more, false, tooMany},
        {"a resource more", full, true, tooMany},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaShape shape;
        Error err;
        for (size_t i = 0; i + 1 < resources && !err; ++i) {
            Resource r;
            err = decodeResource(full, r, shape);
        }
        Resource last;
        if (!err) err = decodeResource(c.last, last, shape);
        if (!err && c.oneMore) {
            Resource r;
            err = decodeResource(R"({"table":"u"})", r, shape);
        }
        EXPECT_EQ(err ? err.Message() : "", c.want);
    }
}

// Resources in one schema: up to the bound, whatever each holds.
TEST(SchemaShape, ResourcesUpToTheirBound) {
    SchemaShape shape;
    Error err;
    for (size_t i = 0; i < kSchemaResources && !err; ++i) err = shape.BeginResource();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(shape.Resource(), kSchemaResources);
    err = shape.BeginResource();
    EXPECT_EQ(err ? err.Message() : "no error", "the /schema answer has more than 131072 resources");
}
