#include "twc/types.h"

#include <iterator>

#include "platform/body_bounds.h"
#include "platform/json/document.h"

namespace twc {

using platform::Error;
using platform::Errorf;
using platform::json::DecodeObject;
using platform::json::DecodeList;
using platform::json::DecodeText;
using platform::json::MemberIs;
using platform::json::Tokenizer;
using platform::OutsideText;

namespace {

// One more element of a resource's list that holds count already: the error
// that names its bound when it would pass it, or the schema's.
Error countElement(size_t count, std::string_view noun, size_t most, SchemaShape& shape) {
    if (count >= most) return Errorf("schema resource %d has more than %d %s", shape.Resource(), most, noun);
    return shape.TakeElement();
}

// DecodeText into an outside text: an absent or null member leaves it as it was.
Error decodeOutside(Tokenizer& v, std::string_view name, OutsideText& out) {
    std::string text = out.Raw();
    if (Error err = DecodeText(v, name, text)) return err;
    out = OutsideText(std::move(text));
    return Error();
}

// A list member of a resource into outside texts, each counted before it is
// read (no more than most in the list, named by the member, and one element
// of the schema's): a null empties the list. The texts are read straight into their place and
// the list cut to its size, so that each costs what it holds and no more.
Error decodeOutsideList(Tokenizer& v, std::string_view name, size_t most, SchemaShape& shape,
                        std::vector<OutsideText>& out) {
    std::vector<OutsideText> texts;
    Error e = DecodeList(v, name, "list of strings", [&](Tokenizer& item) -> Error {
        if (Error err = countElement(texts.size(), name, most, shape)) return err;
        std::string text;
        if (Error err = DecodeText(item, name, text)) return err;
        texts.emplace_back(std::move(text));
        return Error();
    });
    if (e) return e;
    texts.shrink_to_fit();
    out = std::move(texts);
    return Error();
}

}  // namespace

Error SchemaShape::BeginResource() {
    if (resources_ >= platform::kSchemaResources) {
        return Errorf("the /schema answer has more than %d resources", platform::kSchemaResources);
    }
    ++resources_;
    return TakeElement();
}

Error SchemaShape::TakeElement() {
    if (elements_ >= platform::kSchemaElements) {
        return Errorf("the /schema answer has more than %d resources, fields, capabilities and keys in all",
                      platform::kSchemaElements);
    }
    ++elements_;
    return Error();
}

Error DecodeJSON(Tokenizer& t, Field& out) {
    return DecodeObject(t, "Field", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "name")) return decodeOutside(v, "name", out.Name);
        if (MemberIs(k, "type")) return decodeOutside(v, "type", out.Type);
        return v.Skip();
    });
}

Error DecodeJSON(Tokenizer& t, Resource& out) {
    SchemaShape shape;
    if (Error e = shape.BeginResource()) return e;
    return DecodeJSON(t, out, shape);
}

Error DecodeJSON(Tokenizer& t, Resource& out, SchemaShape& shape) {
    using platform::kSchemaResourceCapabilities;
    using platform::kSchemaResourceFields;
    using platform::kSchemaResourceKeys;
    return DecodeObject(t, "Resource", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "version")) return decodeOutside(v, "version", out.Version);
        if (MemberIs(k, "table")) return decodeOutside(v, "table", out.Table);
        if (MemberIs(k, "capabilities")) {
            return decodeOutsideList(v, "capabilities", kSchemaResourceCapabilities, shape, out.Capabilities);
        }
        if (MemberIs(k, "keys")) return decodeOutsideList(v, "keys", kSchemaResourceKeys, shape, out.KeyFields);
        if (MemberIs(k, "structure")) {
            std::vector<Field>& fields = shape.fields_;
            fields.clear();
            Error e = DecodeList(v, "structure", "list of fields", [&](Tokenizer& item) -> Error {
                if (Error err = countElement(fields.size(), "fields", kSchemaResourceFields, shape)) return err;
                Field& f = fields.emplace_back();
                return DecodeJSON(item, f);
            });
            if (e) return e;
            out.Fields.assign(std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
            out.Fields.shrink_to_fit();
            return Error();
        }
        return v.Skip();
    });
}

Error DecodeJSON(Tokenizer& t, SchemaVersion& out) {
    return DecodeObject(t, "SchemaVersion", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "version")) return decodeOutside(v, "version", out.Version);
        if (MemberIs(k, "releasedat")) return decodeOutside(v, "releasedAt", out.ReleasedAt);
        return v.Skip();
    });
}

Error DecodeJSON(Tokenizer& t, ServerVersion& out) {
    return DecodeObject(t, "ServerVersion", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "version")) return decodeOutside(v, "version", out.Version);
        return v.Skip();
    });
}

}  // namespace twc
