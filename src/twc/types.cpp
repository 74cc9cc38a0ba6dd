#include "twc/types.h"

#include <iterator>

#include "platform/json/document.h"

namespace twc {

using platform::Error;
using platform::json::DecodeObject;
using platform::json::DecodeText;
using platform::json::DecodeTextList;
using platform::json::MemberIs;
using platform::json::Tokenizer;
using platform::OutsideText;

namespace {

// DecodeText into an outside text: an absent or null member leaves it as it was.
Error decodeOutside(Tokenizer& v, std::string_view name, OutsideText& out) {
    std::string text = out.Raw();
    if (Error err = DecodeText(v, name, text)) return err;
    out = OutsideText(std::move(text));
    return Error();
}

// DecodeTextList into outside texts: a null empties the list.
Error decodeOutsideList(Tokenizer& v, std::string_view name, std::vector<OutsideText>& out) {
    std::vector<std::string> texts;
    if (Error err = DecodeTextList(v, name, texts)) return err;
    out.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    return Error();
}

}  // namespace

Error DecodeJSON(Tokenizer& t, Field& out) {
    return DecodeObject(t, "Field", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "name")) return decodeOutside(v, "name", out.Name);
        if (MemberIs(k, "type")) return decodeOutside(v, "type", out.Type);
        return v.Skip();
    });
}

Error DecodeJSON(Tokenizer& t, Resource& out) {
    return DecodeObject(t, "Resource", [&](std::string_view k, Tokenizer& v) -> Error {
        if (MemberIs(k, "version")) return decodeOutside(v, "version", out.Version);
        if (MemberIs(k, "table")) return decodeOutside(v, "table", out.Table);
        if (MemberIs(k, "capabilities")) return decodeOutsideList(v, "capabilities", out.Capabilities);
        if (MemberIs(k, "keys")) return decodeOutsideList(v, "keys", out.KeyFields);
        if (MemberIs(k, "structure")) {
            std::vector<Field> fields;
            Error e = platform::json::DecodeList(v, "structure", "list of fields", [&](Tokenizer& item) -> Error {
                Field f;
                if (Error err = DecodeJSON(item, f)) return err;
                fields.push_back(std::move(f));
                return Error();
            });
            if (e) return e;
            out.Fields = std::move(fields);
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
